/*
 * Pins down which texts CheckStcText lets through and the exact wording of each refusal, from one
 * table that a single loop walks. A row gives the kind, the text and the expected message, so a
 * change to a rule, to the order of the checks or to a reason's wording shows up as a failed row.
 * PlayedName and IsChannel are exercised only through their effect on the outcome.
 */
#include "gateway/actions/safe_values.h"

#include <gtest/gtest.h>

namespace gateway::actions {
namespace {

TEST(CheckStcText, TakesEachTextOnlyInItsOwnShape) {
  struct Case {
    // Selects the rule, and the same text can fare differently under each: "24\xC3\xBC" is refused
    // as a target, where bytes are checked one by one, but its letter would pass in a file name.
    StcText kind;
    // Read up to its first NUL, so a text with an embedded NUL can't be listed here. Some literals
    // are split in two because a hex escape takes in every hex digit after it: "\xAD" followed
    // directly by "1.wav" would be read as the escape \xAD1.
    const char* text;
    // The whole message, with the refused text repeated byte for byte, line breaks and malformed
    // UTF-8 included.
    const char* refusal;  // empty: passes
  } cases[] = {
      // Names and targets of every documented example pass unchanged.
      {StcText::kFileName, "station1.wav", ""},
      {StcText::kFileName, "hello.WAV", ""},
      {StcText::kFileName, "hello.wav.wav", ""},
      {StcText::kFileName, ".w.wavav", ""},
      {StcText::kFileName, "chime", ""},
      {StcText::kFileName, "", ""},
      {StcText::kFileName, "custom/fire-alarm_2.wav", ""},
      {StcText::kTarget, "2401", ""},
      {StcText::kTarget, "PACU", ""},
      {StcText::kTarget, "", ""},
      {StcText::kTarget, "PJSIP/2401-0000002a", ""},
      {StcText::kTarget, "PJSIP/2401-1", ""},
      {StcText::kTarget, "SIP/2404-7", ""},
      {StcText::kTarget, "DAHDI/1-1", ""},
      {StcText::kTarget, "PJSIP/2401", ""},
      {StcText::kTarget, "Local/2401@default-00000001;1", ""},
      {StcText::kTarget, "Local/0500@broadcast-playfile", ""},
      // A comma starts another channel variable, or another option.
      {StcText::kFileName, "h,delay=99,count=0,evil=1",
       "action refused: file name h,delay=99,count=0,evil=1 holds a comma"},
      {StcText::kFileName, ",", "action refused: file name , holds a comma"},
      {StcText::kTarget, "2401,w", "action refused: target 2401,w holds a comma"},
      // An '&' joins another endpoint, or chains another file to Playback.
      {StcText::kTarget, "2401&PJSIP/2402", "action refused: target 2401&PJSIP/2402 holds an &"},
      {StcText::kTarget, "&,", "action refused: target &, holds an &"},
      {StcText::kFileName, "k&tt-monkeys", "action refused: file name k&tt-monkeys holds an &"},
      // An extension is letters and digits: in a dial string "/" dials a
      // URI and "@" picks another endpoint.
      {StcText::kTarget, "2401/sip:spy@203.0.113.5",
       "action refused: target 2401/sip:spy@203.0.113.5 holds a /"},
      {StcText::kTarget, "0049301234567@trunk",
       "action refused: target 0049301234567@trunk holds an @"},
      {StcText::kTarget, "IAX2/2401-1", "action refused: target IAX2/2401-1 holds a /"},
      {StcText::kTarget, "24|.*", "action refused: target 24|.* holds a |"},
      {StcText::kTarget, "2401\r\nAction: Originate",
       "action refused: target 2401\r\nAction: Originate holds a line break"},
      // A channel name is TECH/resource, "@" only in a Local channel.
      {StcText::kTarget, "PJSIP/2401/sip:spy@203.0.113.5",
       "action refused: target PJSIP/2401/sip:spy@203.0.113.5 holds a :"},
      {StcText::kTarget, "PJSIP/2401/2402",
       "action refused: target PJSIP/2401/2402 holds a second /"},
      {StcText::kTarget, "PJSIP/0049301234567@trunk",
       "action refused: target PJSIP/0049301234567@trunk holds an @"},
      {StcText::kTarget, "Local/2401@default@x",
       "action refused: target Local/2401@default@x holds a second @"},
      {StcText::kTarget, "SIP", "action refused: target SIP is not a channel name (TECH/resource)"},
      {StcText::kTarget, "PJSIP/",
       "action refused: target PJSIP/ is not a channel name (TECH/resource)"},
      {StcText::kTarget, "PJ-SIP/2401",
       "action refused: target PJ-SIP/2401 is not a channel name (TECH/resource)"},
      {StcText::kTarget, "PJSIP/2401;x",
       "action refused: target PJSIP/2401;x is not a channel name (TECH/resource)"},
      {StcText::kTarget, "Local/@default",
       "action refused: target Local/@default is not a channel name (TECH/resource)"},
      {StcText::kTarget, "PJSIP/2401 x", "action refused: target PJSIP/2401 x holds a blank"},
      // A file name stays below the sounds folder, as it is sent.
      {StcText::kFileName, "j&../../../../etc/passwd",
       "action refused: file name j&../../../../etc/passwd holds an &"},
      {StcText::kFileName, "../../etc/passwd",
       "action refused: file name ../../etc/passwd holds a .. path part"},
      {StcText::kFileName, "..wav./x", "action refused: file name ..wav./x holds a .. path part"},
      {StcText::kFileName, "/etc/passwd",
       "action refused: file name /etc/passwd holds an empty path part"},
      {StcText::kFileName, "a//b.wav",
       "action refused: file name a//b.wav holds an empty path part"},
      {StcText::kFileName, "my file.wav", "action refused: file name my file.wav holds a blank"},
      {StcText::kFileName, "a:b", "action refused: file name a:b holds a :"},
      // Letters of any script are letters, in file names; not in dial strings.
      {StcText::kFileName, "Ansage-\xC3\xBC.wav", ""},
      {StcText::kFileName,
       "\xE5\xB9\xBF\xE6\x92\xAD"
       "1.wav",
       ""},
      {StcText::kTarget, "24\xC3\xBC", "action refused: target 24\xC3\xBC holds the byte 0xC3"},
      {StcText::kFileName, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.wav", ""},  // Hebrew
      {StcText::kFileName, "\xD9\xA3.wav", ""},                          // Arabic-Indic 3
      // Beyond ASCII only letters and digits: no format characters, blanks or
      // look-alikes of the syntax.
      {StcText::kFileName, "a\xE2\x80\xAEvaw.exe",
       "action refused: file name a\xE2\x80\xAEvaw.exe holds U+202E, no letter or digit"},
      {StcText::kFileName, "a\xE2\x80\x8B",
       "action refused: file name a\xE2\x80\x8B holds U+200B, no letter or digit"},
      {StcText::kFileName,
       "my\xC2\xA0"
       "file",
       "action refused: file name my\xC2\xA0"
       "file holds U+00A0, no letter or digit"},
      {StcText::kFileName, "k\xEF\xBC\x86tt",
       "action refused: file name k\xEF\xBC\x86tt holds U+FF06, no letter or digit"},
      {StcText::kFileName,
       "..\xE2\x81\x84"
       "etc",
       "action refused: file name ..\xE2\x81\x84"
       "etc holds U+2044, no letter or digit"},
      // Bytes that are no UTF-8: a stray continuation, an overlong "/", a
      // surrogate, a cut sequence.
      {StcText::kFileName, "a\x80", "action refused: file name a\x80 holds the byte 0x80"},
      {StcText::kFileName,
       "\xC0\xAF"
       "etc",
       "action refused: file name \xC0\xAF"
       "etc holds the byte 0xC0"},
      {StcText::kFileName, "\xED\xA0\x80",
       "action refused: file name \xED\xA0\x80 holds the byte 0xED"},
      {StcText::kFileName, "a\xE5\xB9", "action refused: file name a\xE5\xB9 holds the byte 0xE5"},
  };
  // The rows with letters beyond ASCII pass only where the C.UTF-8 locale can be loaded; without
  // it IsUnicodeAlnum is false for them and "Ansage-\xC3\xBC.wav" is refused as holding U+00FC.
  // Malformed sequences don't depend on the locale: "\xED\xA0\x80" decodes to the surrogate
  // U+D800, so its lead byte 0xED is reported.
  for (const Case& c : cases) {
    auto checked = CheckStcText(c.kind, c.text);
    // An empty string can stand for "passes" because a real refusal starts with "action refused:".
    if (*c.refusal == '\0') {
      // The streamed part is evaluated only when the expectation fails, so error() isn't called on
      // a success.
      EXPECT_TRUE(checked) << c.text << ": " << checked.error().message();
    } else {
      // ASSERT rather than EXPECT, as the next line needs an error to read; a failure here also
      // ends the loop, leaving later rows unchecked.
      ASSERT_FALSE(checked) << c.text;
      // Compares contents, not pointers, since message() is a std::string.
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace gateway::actions
