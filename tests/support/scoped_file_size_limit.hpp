#pragma once

namespace tq::test {

// Limits the size of files this process may write, for the lifetime of the
// object; a write beyond it fails with EFBIG instead of raising a signal.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    unsigned long previous_soft_;
    void (*previous_handler_)(int);
};

}  // namespace tq::test
