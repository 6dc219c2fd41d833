#pragma once
// The ASCII form of an international domain name, as a URL's host is sent and compared
// ("bücher.example" → "xn--bcher-kva.example"): each label mapped (case, compatibility forms),
// checked and, when it is not ASCII, Punycode-encoded with the "xn--" prefix.
// Linux implements it on libidn2 with UTS #46 non-transitional processing, the rules of
// IDNA2008: "faß.de" → "xn--fa-hia.de". Windows implements it on IdnToAscii (normaliz), which
// follows IDNA2003 and maps transitionally: "faß.de" → "fass.de", a final "ς" becomes "σ", and
// the joiners U+200C and U+200D are dropped, so such a name reaches another host there; it also
// accepts symbols that IDNA2008 disallows ("☃.net"), and leaves labels that are ASCII as they
// are (libidn2 lower-cases them). Other names convert alike on both.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltra::platform {

// `domain` in UTF-8. Fails with a text when it is not valid UTF-8, holds a NUL, or a label is
// not a valid name (an unassigned code point, a label longer than 63 bytes once encoded, …).
// The result may hold upper-case ASCII letters (Windows); callers lower-case it.
Result<std::string> idna_to_ascii(std::string_view domain);

}  // namespace veltra::platform
