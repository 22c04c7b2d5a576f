/*
 * Relies on umask returning the mask it replaces, so one call sets and saves.
 */
#include "scoped_umask.hpp"

#include <sys/stat.h>

namespace tq::test {

ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(previous_)); }

}  // namespace tq::test
