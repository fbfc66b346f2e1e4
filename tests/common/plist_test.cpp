// The property-list reader on XML and binary lists: each accessor's type checks, nested
// dictionaries that outlive the object they came from, and what is not a property list.
#include "common/plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/binary_plist.h"
#include "tests/support/temp_dir.h"

namespace {

using common::plist::Dictionary;
using common::plist::ParseError;

// One key of each type the accessors read, plus an array mixing text with an integer and a nested
// dictionary.
constexpr const char* kJob = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.example.job</string>
  <key>RunAtLoad</key><true/>
  <key>Disabled</key><false/>
  <key>ThrottleInterval</key><integer>30</integer>
  <key>Offset</key><integer>-5</integer>
  <key>ProgramArguments</key><array><string>/bin/job</string><string>--flag</string></array>
  <key>Mixed</key><array><string>a</string><integer>1</integer></array>
  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>
</dict>
</plist>
)";

TEST(PlistDictionary, ReadsEachTypeFromBothForms) {
  // The second form is built by binary_plist from the same text, so every expectation below has to
  // hold for both.
  for (const auto& [form, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"xml", kJob}, {"binary", testing_support::binary_plist(kJob)}}) {
    SCOPED_TRACE(form);
    const Dictionary job = Dictionary::parse(bytes);
    EXPECT_EQ(job.string("Label"), "com.example.job");
    EXPECT_EQ(job.boolean("RunAtLoad"), true);
    EXPECT_EQ(job.boolean("Disabled"), false);
    EXPECT_EQ(job.integer("ThrottleInterval"), 30);
    EXPECT_EQ(job.integer("Offset"), -5);
    EXPECT_EQ(job.strings("ProgramArguments"), (std::vector<std::string>{"/bin/job", "--flag"}));

    // A value of another type, or an array with an item that is not text, reads as absent.
    EXPECT_EQ(job.string("RunAtLoad"), std::nullopt);
    // Accessors check the stored type and return an empty optional on a mismatch rather than
    // converting.
    EXPECT_EQ(job.boolean("Label"), std::nullopt);
    EXPECT_EQ(job.integer("Label"), std::nullopt);
    EXPECT_EQ(job.strings("Label"), std::nullopt);
    // strings needs every item to be text; one integer makes the whole array read as absent.
    EXPECT_EQ(job.strings("Mixed"), std::nullopt);
    EXPECT_FALSE(job.dictionary("Label").has_value());
    EXPECT_EQ(job.string("Missing"), std::nullopt);
  }
}

TEST(PlistDictionary, NestedDictionaryOutlivesItsParent) {
  std::optional<Dictionary> keep_alive;
  {
    const Dictionary job = Dictionary::parse(kJob);
    // The copy taken here must stay usable after job is destroyed at the closing brace.
    keep_alive = job.dictionary("KeepAlive");
  }
  ASSERT_TRUE(keep_alive.has_value());
  EXPECT_EQ(keep_alive->boolean("SuccessfulExit"), false);
  // The nested dictionary sees only its own keys, not those of the list it came from.
  EXPECT_EQ(keep_alive->string("Label"), std::nullopt);
}

TEST(PlistDictionary, RefusesWhatIsNotADictionaryList) {
  // Empty input, plain text, a list whose root is an array, and a binary header followed by
  // garbage are each refused with ParseError.
  const std::vector<std::string> refused = {
      "",
      "not a property list",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
      std::string("bplist00\x01\x02garbage", 17),
  };
  for (const auto& bytes : refused) {
    SCOPED_TRACE(bytes);
    EXPECT_THROW(Dictionary::parse(bytes), ParseError);
  }
  testing_support::TempDir dir;
  // A file that cannot be read is reported with the same ParseError, not another exception type.
  EXPECT_THROW(Dictionary::read_file(dir / "absent.plist"), ParseError);
}

}  // namespace
