/*
 * Pins the JSON text that encode_record produces for a quarantine record and the input that
 * decode_record takes back. A filled-in record is compared character for character with its
 * expected text, then given awkward path bytes and sent through both functions, and hand-written
 * JSON shows that decoding merges into the record it is handed.
 */
#include "quarfile/quarfile.hpp"

#include <gtest/gtest.h>

namespace {

quarfile::Info sample() {
  quarfile::Info info;
  info.Name = "x.php";
  info.FilePath = "/home/u/public_html/x.php";
  info.QuarPath = "/home/.quarantine/scans/x.php.0a1b2c";
  info.QuarInfo = "/home/.quarantine/scans/x.php.0a1b2c.restoreinfo";
  info.Size = 12;
  info.Perm = "644";
  info.UID = 1001;
  info.GID = 1002;
  info.User = "u";
  info.Group = "g";
  info.Malware = "Php.Trojan<&>";
  return info;
}

}  // namespace

TEST(Record, ExactLayout) {
  EXPECT_EQ(quarfile::encode_record(sample()),
            "{\n"
            "    \"name\": \"x.php\",\n"
            "    \"file_path\": \"/home/u/public_html/x.php\",\n"
            "    \"quar_path\": \"/home/.quarantine/scans/x.php.0a1b2c\",\n"
            "    \"quar_info\": \"/home/.quarantine/scans/x.php.0a1b2c.restoreinfo\",\n"
            "    \"size\": 12,\n"
            "    \"perm\": \"644\",\n"
            "    \"uid\": 1001,\n"
            "    \"gid\": 1002,\n"
            "    \"user\": \"u\",\n"
            "    \"group\": \"g\",\n"
            "    \"md5\": \"\",\n"
            "    \"malware\": \"Php.Trojan\\u003c\\u0026\\u003e\"\n"
            "}");
}

TEST(Record, EveryByteOfAPathSurvivesTheRoundTrip) {
  quarfile::Info info = sample();
  std::string name = "n";
  // The counter is an int because an unsigned char could never pass 0xFF and end the loop. The run
  // starts with 0x80 straight after "n", which is not valid UTF-8.
  for (int b = 0x80; b <= 0xFF; ++b) {
    name += static_cast<char>(b);
  }
  info.FilePath = "/home/u/" + name + "\xC3\xA9\n\"\\";  // valid UTF-8 and escapes beside
  info.Name = name;
  quarfile::Info back;
  ASSERT_TRUE(quarfile::decode_record(quarfile::encode_record(info), back));
  EXPECT_EQ(back, info);
}

TEST(Record, DecodingIgnoresUnknownKeysKeepsMissingOnesAndRejectsWrongTypes) {
  quarfile::Info info;
  info.Md5 = "kept";
  // FILE_PATH in capitals still fills FilePath, and a null value is accepted rather than refused
  // as a wrong type.
  ASSERT_TRUE(quarfile::decode_record(
      R"({"FILE_PATH": "/a", "uid": 7, "extra": [1, {"x": 2}], "perm": null})", info));
  EXPECT_EQ(info.FilePath, "/a");
  EXPECT_EQ(info.UID, 7);
  EXPECT_EQ(info.Md5, "kept");

  const char* bad[] = {R"({"size": "12"})", R"({"name": 3})", R"({"uid": 1.5})", "[]", "{"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    quarfile::Info ignored;
    EXPECT_FALSE(quarfile::decode_record(text, ignored));
  }
}
