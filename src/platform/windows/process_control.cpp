#include "platform/process_control.hpp"

#include <windows.h>

#include <cwctype>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace tq::platform {

NativeString executable_file_name(NativeStringView name) { return NativeString(name) + u".exe"; }

std::optional<NativeString> current_executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::nullopt;
        // A full buffer means the name was cut short.
        if (length < path.size()) {
            path.resize(length);
            return from_wide(path);
        }
        path.resize(path.size() * 2);
    }
}

bool is_executable_file(NativeStringView path) {
    DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<NativeString> find_on_search_path(NativeStringView file_name) {
    std::optional<NativeString> search_path = environment_variable("PATH");
    if (!search_path) return std::nullopt;
    NativeStringView rest = *search_path;
    while (true) {
        std::size_t semicolon = rest.find(u';');
        NativeStringView directory = rest.substr(0, semicolon);
        if (!directory.empty()) {
            NativeString candidate = join_native_path(directory, file_name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (semicolon == NativeStringView::npos) return std::nullopt;
        rest.remove_prefix(semicolon + 1);
    }
}

namespace {

// One word of a command line as the C runtime's parser splits it again:
// quoted when needed, backslashes doubled only where they precede a quote.
void append_quoted(std::wstring& line, std::wstring_view word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(word);
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

bool names_equal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    }
    return true;
}

// This process's environment block less every variable an override replaces
// (names compare without regard to case), then the overrides.
std::wstring child_environment(const std::vector<EnvironmentOverride>& overrides) {
    std::wstring block;
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* entry = inherited; entry != nullptr && *entry != L'\0';) {
        std::wstring_view text(entry);
        // Names of the per-drive directories ("=C:=C:\...") begin with "=".
        std::wstring_view name = text.substr(0, text.find(L'=', 1));
        bool is_replaced = false;
        for (const auto& override : overrides) {
            std::wstring override_name(override.name.begin(), override.name.end());
            is_replaced = is_replaced || names_equal(override_name, name);
        }
        if (!is_replaced) {
            block.append(text);
            block.push_back(L'\0');
        }
        entry += text.size() + 1;
    }
    if (inherited != nullptr) FreeEnvironmentStringsW(inherited);
    for (const auto& override : overrides) {
        block.append(override.name.begin(), override.name.end());
        block.push_back(L'=');
        block.append(to_wide(override.value));
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

UniqueHandle open_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The attribute list that limits what the child inherits to the given handles.
class InheritedHandles {
public:
    static Result<InheritedHandles> create(std::vector<HANDLE> handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        InheritedHandles result(std::move(handles), size);
        if (!InitializeProcThreadAttributeList(result.list(), 1, 0, &size)) return last_os_error();
        result.is_initialized_ = true;
        if (!UpdateProcThreadAttribute(result.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, result.handles_.data(),
                                       result.handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return last_os_error();
        }
        return result;
    }
    InheritedHandles(InheritedHandles&& other) noexcept
        : handles_(std::move(other.handles_)),
          storage_(std::move(other.storage_)),
          is_initialized_(std::exchange(other.is_initialized_, false)) {}
    InheritedHandles& operator=(InheritedHandles&&) = delete;
    ~InheritedHandles() {
        if (is_initialized_) DeleteProcThreadAttributeList(list());
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    InheritedHandles(std::vector<HANDLE> handles, SIZE_T size) : handles_(std::move(handles)), storage_(size) {}

    std::vector<HANDLE> handles_;  // the list points into it
    std::vector<std::byte> storage_;
    bool is_initialized_ = false;
};

}  // namespace

Result<StartedProcess> start_detached_process(NativeStringView program, const std::vector<NativeString>& arguments,
                                              NativeStringView working_directory,
                                              const std::vector<EnvironmentOverride>& overrides) {
    std::wstring command_line;
    append_quoted(command_line, to_wide(program));
    for (const auto& argument : arguments) {
        command_line.push_back(L' ');
        append_quoted(command_line, to_wide(argument));
    }
    std::wstring environment = child_environment(overrides);

    UniqueHandle input = open_null_device(GENERIC_READ);
    UniqueHandle output = open_null_device(GENERIC_WRITE);
    if (!input.valid() || !output.valid()) return last_os_error();
    // Only these reach the daemon: a pipe it inherited would keep whoever
    // reads the other end waiting for the end of output.
    auto inherited = InheritedHandles::create({input.get(), output.get()});
    if (!inherited) return std::move(inherited).error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();
    startup.lpAttributeList = inherited->list();

    PROCESS_INFORMATION started{};
    // A relative program is found from our current directory, not the child's.
    std::wstring program_path = to_wide(program);
    std::wstring directory = to_wide(working_directory);
    auto create = [&](DWORD flags) {
        return CreateProcessW(program_path.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                              environment.data(), directory.c_str(), &startup.StartupInfo, &started);
    };
    // No console of its own and none of ours, and out of our console's
    // Ctrl-C group.
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                  EXTENDED_STARTUPINFO_PRESENT;
    // Out of our job too, if we are in one: whoever ends the job (a terminal,
    // a build tool, a service host) would end the daemon with us. A job that
    // allows no breaking away refuses the flag; the daemon then stays in it.
    if (!create(flags | CREATE_BREAKAWAY_FROM_JOB) && (GetLastError() != ERROR_ACCESS_DENIED || !create(flags)))
        return last_os_error();
    CloseHandle(started.hThread);
    return StartedProcess(static_cast<std::uint32_t>(started.dwProcessId),
                          std::shared_ptr<void>(started.hProcess, CloseHandle));
}

// An exit code can be STILL_ACTIVE too, so whether the process has ended is
// asked of the handle itself.
std::optional<int> StartedProcess::poll_exit() const {
    if (WaitForSingleObject(handle_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_.get(), &code)) return std::nullopt;
    return static_cast<int>(code);
}

bool is_process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process.valid()) return GetLastError() == ERROR_ACCESS_DENIED;
    return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace tq::platform
