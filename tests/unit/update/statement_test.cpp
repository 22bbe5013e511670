/*
 * Tests the signed texts of the updater: manifests, script statements and the UTC times inside
 * them. Valid samples are written with one key and read back, then altered, signed with another
 * key or given a bad form to see them refused. The refusals fall into two groups: texts whose
 * signature or framing is wrong, and texts that are properly signed but whose fields break the
 * rules.
 */
#include "update/statement.hpp"

#include "crypt/signature.hpp"
#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Keys {
  crypto::KeyPair mine = *crypto::generate_ed25519();
  crypto::KeyPair other = *crypto::generate_ed25519();
};

// The static makes the pairs once, on first use, so a text signed in one call can be verified with
// the matching public key in another.
const Keys& keys() {
  static const Keys k;
  return k;
}

update::Manifest sample_manifest() {
  update::Manifest m;
  m.channel = "db";
  m.version = 12;
  m.expires = *update::parse_utc_time("2030-01-31T00:00:00Z");
  // Sizes 1 and 2 are the lengths of "a" and "bb". The second name has spaces, so the reader must
  // take the rest of the line as the name instead of splitting it at each space.
  m.files = {{lib::sha256_hex("a"), 1, "torvelund-main.ndb"},
             {lib::sha256_hex("bb"), 2, "name with spaces.hdb"}};
  return m;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // `from` has to occur in the text: otherwise find() gives npos and replace() throws
  // std::out_of_range, so a case that would change nothing cannot pass unnoticed.
  text.replace(text.find(from), from.size(), to);
  return text;
}

}  // namespace

TEST(Manifest, round_trips_through_its_signed_text) {
  auto text = update::write_manifest(sample_manifest(), keys().mine.private_pem);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(
      text->starts_with("torvelund-manifest 1\nchannel db\nversion 12\n"
                        "expires 2030-01-31T00:00:00Z\nfile "));
  auto read = update::read_manifest(*text, keys().mine.public_pem);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->channel, "db");
  EXPECT_EQ(read->version, 12);
  EXPECT_EQ(read->expires, sample_manifest().expires);
  EXPECT_EQ(read->files, sample_manifest().files);
}

TEST(Manifest, refuses_every_text_the_key_did_not_sign_as_a_manifest) {
  const std::string good = *update::write_manifest(sample_manifest(), keys().mine.private_pem);
  // Signed with the right key, so only its statement type can make the manifest reader refuse it.
  const std::string script = *update::write_script_statement({"admin", 12, 1, lib::sha256_hex("a")},
                                                             keys().mine.private_pem);
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // The expected error is part of the message and shows which check fired. Changing the format
  // number also breaks the signature, yet the type error is expected, so the type line is judged
  // before the signature.
  const Case cases[] = {
      {"another key", *update::write_manifest(sample_manifest(), keys().other.private_pem),
       "not signed by the update signing key"},
      {"a script statement", script, "not a \"torvelund-manifest 1\" statement"},
      {"a changed version", replaced(good, "version 12", "version 13"), "not signed"},
      {"a changed file line", replaced(good, "torvelund-main.ndb", "torvelund-main.ign2"),
       "not signed"},
      {"a line added after the signature", good + "file x 1 y\n", "without its signature line"},
      {"no signature", good.substr(0, good.find("signature ")), "without its signature line"},
      {"a later format", replaced(good, "torvelund-manifest 1", "torvelund-manifest 2"),
       "not a \"torvelund-manifest 1\" statement"},
      {"no line end", good.substr(0, good.size() - 1), "does not end with a line feed"},
      {"empty", "", "not a \"torvelund-manifest 1\" statement"},
  };
  for (const Case& c : cases) {
    auto read = update::read_manifest(c.text, keys().mine.public_pem);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().message().find(c.error), std::string::npos)
        << c.what << ": " << read.error().message();
  }
}

TEST(Manifest, refuses_signed_lines_that_break_its_form) {
  // Signs whatever fields it is given with the accepted key, so a refusal below comes from the
  // form of the fields and not from the signature.
  auto sign = [](const std::vector<update::Field>& fields) {
    return *update::sign_statement(update::k_manifest_type, fields, keys().mine.private_pem);
  };
  const std::string sha = lib::sha256_hex("x");
  const std::vector<update::Field> head = {
      {"channel", "db"}, {"version", "3"}, {"expires", "2030-01-01T00:00:00Z"}};
  auto with = [&](std::vector<update::Field> extra) {
    std::vector<update::Field> fields = head;
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
  };
  // The first three break the head: wrong order, negative version, unreadable date. The file lines
  // then try a path, a hidden name, the reserved version.txt, a ".vendor-new" suffix, a duplicate,
  // a short digest, a negative size and a missing name; the last case is an unknown field.
  const std::vector<std::vector<update::Field>> bad = {
      {{"version", "3"}, {"channel", "db"}, {"expires", "2030-01-01T00:00:00Z"}},
      {{"channel", "db"}, {"version", "-3"}, {"expires", "2030-01-01T00:00:00Z"}},
      {{"channel", "db"}, {"version", "3"}, {"expires", "tomorrow"}},
      with({{"file", sha + " 1 ../etc/passwd"}}),
      with({{"file", sha + " 1 .hidden"}}),
      with({{"file", sha + " 1 version.txt"}}),
      with({{"file", sha + " 1 a.ndb.vendor-new"}}),
      with({{"file", sha + " 1 a.ndb"}, {"file", sha + " 1 a.ndb"}}),
      with({{"file", "abc 1 a.ndb"}}),
      with({{"file", sha + " -1 a.ndb"}}),
      with({{"file", sha + " 1"}}),
      with({{"note", "x"}}),
  };
  for (const auto& fields : bad) {
    const std::string text = sign(fields);
    EXPECT_FALSE(update::read_manifest(text, keys().mine.public_pem)) << text;
  }
  // The counterpart that must pass: with the same head and signing, one well-formed file line is
  // accepted, so the cases above fail for their own defect.
  EXPECT_TRUE(
      update::read_manifest(sign(with({{"file", sha + " 1 a.ndb"}})), keys().mine.public_pem));
}

TEST(ScriptStatement, binds_interface_version_size_and_digest) {
  const update::ScriptStatement sent{"user", 13, 4096, lib::sha256_hex("script")};
  auto text = update::write_script_statement(sent, keys().mine.private_pem);
  ASSERT_TRUE(text);
  auto read = update::read_script_statement(*text, keys().mine.public_pem);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ((std::tuple(read->interface, read->version, read->size, read->sha256)),
            (std::tuple(sent.interface, sent.version, sent.size, sent.sha256)));
  // A manifest is never a script's statement, and a statement says admin or user.
  EXPECT_FALSE(update::read_script_statement(
      *update::write_manifest(sample_manifest(), keys().mine.private_pem), keys().mine.public_pem));
  // The interface "root" is signed with the right key, which leaves its value as the reason for
  // refusal.
  EXPECT_FALSE(update::read_script_statement(
      *update::write_script_statement({"root", 13, 1, sent.sha256}, keys().mine.private_pem),
      keys().mine.public_pem));
}

TEST(UtcTime, reads_only_the_one_form_it_writes) {
  // 86400 is 24 * 60 * 60, one day after the epoch.
  EXPECT_EQ(*update::parse_utc_time("1970-01-02T00:00:00Z"), 86400);
  EXPECT_EQ(update::format_utc_time(86400), "1970-01-02T00:00:00Z");
  // In turn: no time, no "Z", month 13, a trailing space, and an offset in place of "Z".
  for (const char* text : {"1970-01-02", "1970-01-02T00:00:00", "1970-13-02T00:00:00Z",
                           "1970-01-02T00:00:00Z ", "1970-01-02T00:00:00+01"}) {
    EXPECT_FALSE(update::parse_utc_time(text)) << text;
  }
}
