/*
 * Checks roff output at two levels: the escaping of single strings, and whole pages generated from
 * a command tree, a layout and a fixed version and date. The page tests search the returned text,
 * so the strings they expect are written already escaped.
 */
#include "cmd/manual.hpp"

#include "cmd/commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const cmd::ManualInfo k_info{"3.0.1", "2026-12-16"};

// The newline on each side makes this a match of a whole line, so the tag of `update` is not
// satisfied by that of `update db`.
bool has_tag(const std::string& page, const std::string& tag) {
  return page.find(".TP\n" + tag + "\n") != std::string::npos;
}

}  // namespace

TEST(RoffEscape, escapes_backslashes_hyphens_and_leading_control_characters) {
  struct Case {
    const char* text;
    const char* roff;
  };
  // Dots and quotes are roff control characters only where a line starts: `a.b 'c'` stays as it
  // is, while the second and third lines of the multi-line case each get the prefix.
  for (const Case& c :
       {Case{"scan-all-accounts", "scan\\-all\\-accounts"}, Case{"C:\\path", "C:\\epath"},
        Case{".hidden file", "\\&.hidden file"}, Case{"'quoted'", "\\&'quoted'"},
        Case{"one\n.two\n'three", "one\n\\&.two\n\\&'three"}, Case{"a.b 'c'", "a.b 'c'"}}) {
    EXPECT_EQ(cmd::roff_escape(c.text), c.roff) << c.text;
  }
}

TEST(ManualPage, lists_every_command_of_help_with_its_flags_and_no_hidden_one) {
  cmd::Context ctx{};
  auto root = cmd::build_tree(ctx);
  const auto page = cmd::manual_page(*root, config::Layout::system(), k_info);

  EXPECT_EQ(page.find(".TH TORVELUND 1 \"2026-12-16\" \"torvelund 3.0.1\""), page.find(".TH"));
  for (const char* tag :
       {"\\fBscan\\fR", "\\fBscan\\-all\\-accounts\\fR", "\\fBupdate\\fR", "\\fBupdate db\\fR",
        "\\fBupdate user\\-ui\\fR", "\\fBrestore\\-scan\\fR \\fISCANID\\fR", "\\fBversion\\fR",
        "\\fB\\-\\-email\\-to\\fR \\fIstring\\fR", "\\fB\\-f\\fR, \\fB\\-\\-force\\fR",
        "\\fB\\-\\-files\\-modifed\\fR \\fIint\\fR",
        "\\fB\\-\\-scan\\-id\\-file\\fR \\fIstring\\fR"}) {
    EXPECT_TRUE(has_tag(page, tag)) << tag;
  }
  // The expectations come from the tree itself, so a command added later is checked here without
  // touching the list above.
  for (const auto& child : root->children()) {
    if (child->available()) {
      EXPECT_NE(page.find("\\fB" + cmd::roff_escape(child->name()) + "\\fR"), std::string::npos)
          << child->name();
    } else {
      EXPECT_EQ(page.find("\\fB" + cmd::roff_escape(child->name()) + "\\fR"), std::string::npos)
          << child->name();
    }
  }
  EXPECT_EQ(page.find("\\-\\-debug"), std::string::npos);
  EXPECT_NE(page.find(".I /opt/brannok/torvelund/etc/config.json\n"), std::string::npos);
}

TEST(ManualPage, takes_a_new_command_from_the_tree) {
  cmd::Command root("torvelund", "Torvelund Version 3.0");
  cmd::Command& added = root.add_command("frobnicate FILE", ".Frobnicates -the- file");
  added.run = [](const cmd::Command&, const cmd::Args&) {};
  std::string value;
  added.add_flag(cmd::make_flag("level", "How hard", &value));
  const auto page = cmd::manual_page(root, config::Layout::system(), k_info);

  EXPECT_TRUE(has_tag(page, "\\fBfrobnicate\\fR \\fIFILE\\fR")) << page;
  // Without the prefix, roff would take a line starting with a dot as a request and not print it
  // as text.
  EXPECT_NE(page.find("\\fBfrobnicate\\fR \\fIFILE\\fR\n\\&.Frobnicates \\-the\\- file\n"),
            std::string::npos);
  EXPECT_TRUE(has_tag(page, "\\fB\\-\\-level\\fR \\fIstring\\fR"));
}
