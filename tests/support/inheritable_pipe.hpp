#pragma once

#include <cstdint>

namespace tq::test {

// A pipe whose ends a started program inherits unless the starter keeps it
// from doing so: a descriptor without close-on-exec, an inheritable handle.
class InheritablePipe {
public:
    InheritablePipe();
    ~InheritablePipe();
    InheritablePipe(const InheritablePipe&) = delete;
    InheritablePipe& operator=(const InheritablePipe&) = delete;

    // The write end's descriptor or handle value, as a child would see it.
    std::uint64_t write_end() const { return write_end_; }

private:
    std::uint64_t read_end_ = 0;
    std::uint64_t write_end_ = 0;
};

}  // namespace tq::test
