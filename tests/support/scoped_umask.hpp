#pragma once

namespace tq::test {

// Sets this process's file-mode creation mask for the lifetime of the
// object; children started meanwhile inherit it. Not for use while other
// threads create files.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned previous_;
};

}  // namespace tq::test
