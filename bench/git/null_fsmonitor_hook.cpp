// The floor for any fsmonitor hook: answers git at once that nothing changed
// since its token. Git 2.39 needs the hook to succeed with a token that is not
// empty (it takes an empty one, or a failure, as "check every entry" and
// warns), and no first path "/" ("anything may have changed"); then it trusts
// every entry it marked clean before. Linked statically, so that its start-up
// is the kernel's exec and nothing more.

#include <unistd.h>

int main() {
    // The token, then the NUL that ends it, and no path.
    static constexpr char ANSWER[] = "null-token";
    return ::write(STDOUT_FILENO, ANSWER, sizeof ANSWER) == static_cast<ssize_t>(sizeof ANSWER) ? 0 : 1;
}
