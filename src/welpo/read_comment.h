// Reading the comment an archive holds, as a dry run reads the archive:
// opened for reading only, locked where the file system allows it, located,
// and never opened for writing; no time moves.
#pragma once

#include <string>

#include "archive/putcomment.h"
#include "platform/system.h"

namespace welpo {

// The comment of the archive `request` names (its path, link flag and
// directory; the field and the dry-run flag are not used) into `comment`.
// kUpdated with `unchanged` set when it was read; otherwise the outcome the
// real run would skip the archive with, and `comment` empty.
archive::Result read_comment(platform::System& sys, const archive::Request& request,
                             std::string& comment);

}  // namespace welpo
