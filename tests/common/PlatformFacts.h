// What differs between the Linux and the Windows build, for the expectations
// of tests that both builds run. Sources write expected texts in UTF-8; the
// library holds UTF-8 on Linux and the ANSI code page on Windows.
#pragma once

#include <string>

namespace upcheck::test {

// `utf8` as the library's texts hold it on this system (on Windows: in the
// ANSI code page, with the code page's default character for what it lacks).
std::string NativeText(const std::string& utf8);

// True when this system converts text in the named encoding (Wine, for one,
// has no GB18030 code page; Windows and glibc have).
bool EncodingAvailable(const std::string& name);

// True when the Windows build runs under Wine (whose MSXML departs from
// Windows' in places that tests mark).
bool RunsUnderWine();

}  // namespace upcheck::test
