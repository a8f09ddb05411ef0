// The check every image file passes before a board family loads it: the file
// and its folder must be owned by root or the running user and be writable
// by neither group nor others, so that no other user can swap the image the
// card is about to run.
#pragma once

#include <string>

#include "veva/internal/error_sites.h"

namespace veva {

// Fails at `site` with "Refusing bitstream folder|file <path>: it must be
// owned by root or the running user and not writable by group or others".
// A path that does not exist passes (opening it reports that).
void CheckImageFile(const std::string& path, Site site);

}  // namespace veva
