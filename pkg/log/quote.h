// Value quoting of the text formats.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Encloses text in double quotes the way Go's strconv.Quote does: a double
// quote or backslash gets a backslash; \a \b \f \n \r \t \v keep their short
// escapes; other ASCII control bytes and DEL become \xHH; a byte that is not
// part of valid UTF-8 becomes \xHH; a non-printable code point above ASCII
// (C1 controls, separators other than the plain space, format characters,
// private use, noncharacters) becomes \uHHHH or \UHHHHHHHH, lowercase hex.
// Every other character, non-ASCII included, is written unchanged.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// True when text holds a byte other than an ASCII letter, a digit or one of
// - . / @ ^ _ +. The empty text needs no quotes.
bool NeedsQuoting(std::string_view text);

// The number of code points in text, each byte that starts no valid UTF-8
// sequence counted as one: the width unit of the padded terminal message.
size_t RuneCount(std::string_view text);

}  // namespace logging
