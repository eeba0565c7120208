// The MIME type a file's name suggests, for files picked or dropped by the user and for mail
// attachments that carry no usable type of their own.
#pragma once

#include <string_view>

namespace morvane::model {

// A MIME type guessed from the extension of a file name (ASCII case ignored; a name without a
// "." is its own extension); "application/octet-stream" for anything not in the table.
std::string_view mime_type_for_extension(std::string_view file_name);

}  // namespace morvane::model
