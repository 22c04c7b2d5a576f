#pragma once

#include "platform/native_string.hpp"

namespace tq::platform {

// `name`, a path below `root` as a change record gave it, with its 8.3 short
// components expanded: a file opened by its short name is reported under it.
// Only the tree as it stands now can expand a name, and the record may be
// older (the file deleted since, an ancestor renamed): the longest leading
// part that still exists is expanded and the rest kept as written, and
// `name` itself comes back when nothing expands.
NativeString expand_short_names(const NativeString& root, NativeStringView name);

}  // namespace tq::platform
