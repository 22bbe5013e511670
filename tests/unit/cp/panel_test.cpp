/*
 * Checks how web directories are found under each hosting panel: first the parsing of cPanel's
 * domain list, then the choice among installed panels, then the lookup itself. The lookup takes a
 * panel and a layout and returns the directories with a status. Scratch trees stand in for the
 * machine.
 */
#include "cp/panel.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

TEST(CpanelDocumentRoots, picks_the_home_paths_cut_to_three_components_sorted_once) {
  const std::string domains =
      "b.example: bob==root==main==b.example==/home/bob/public_html==10.0.0.1:80====0\n"
      "sub.b.example: bob==root==sub==b.example==/home/bob/public_html/sub==10.0.0.1:80==\n"
      "a.example: al==root==main==a.example==/home2/al/www/deep/er==10.0.0.1:80\n"
      "odd.example: x==/home/odd dir/$(x) `y`==/home/second/public_html\n"
      "none.example: nothing here\n"
      "short: /home\n";
  EXPECT_EQ(cp::cpanel_document_roots(domains),
            (std::vector<std::string>{"/home", "/home/bob/public_html", "/home/odd dir/$(x) `y`",
                                      "/home/second/public_html", "/home2/al/www"}));
  EXPECT_TRUE(cp::cpanel_document_roots("").empty());
}

TEST(PanelChoice, the_scan_takes_the_last_found_and_the_interface_prefers_cpanel) {
  using cp::Panel;
  // The two choices rank differently. The scan goes by directadmin, then plesk, then cpanel; the
  // interface takes cpanel over directadmin, and plesk alone gives it none.
  const struct {
    cp::Panels found;
    Panel scan;
    Panel interface;
  } cases[] = {
      {{false, false, false}, Panel::none, Panel::none},
      {{true, false, false}, Panel::cpanel, Panel::cpanel},
      {{false, true, false}, Panel::plesk, Panel::none},
      {{false, false, true}, Panel::directadmin, Panel::directadmin},
      {{true, false, true}, Panel::directadmin, Panel::cpanel},
      {{true, true, false}, Panel::plesk, Panel::cpanel},
      {{true, true, true}, Panel::directadmin, Panel::cpanel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.found.cpanel << c.found.plesk << c.found.directadmin);
    EXPECT_EQ(cp::scan_panel(c.found), c.scan);
    EXPECT_EQ(cp::interface_panel(c.found), c.interface);
  }
}

TEST(WebDirectories, of_each_panel_layout) {
  testutil::TempDir dir;
  const config::Layout layout = config::Layout::under(dir.path());
  // The second site is created before the first, so the sorted result can't come from the order of
  // creation. The system directory has no httpdocs and must not appear.
  dir.write("var/www/vhosts/b.example/httpdocs/index.php", "");
  dir.write("var/www/vhosts/a.example/httpdocs/index.php", "");
  dir.write("var/www/vhosts/system/conf", "");
  dir.write("home/al/domains/a.example/public_html/index.php", "");
  dir.write("home/al/domains/b.example/private_html/index.php", "");
  // This one file is all the cPanel lookup gets to work from: its path comes back as written,
  // without the scratch root, though no such directory was made.
  dir.write("etc/userdatadomains", "a: al==root==main==a==/home/al/public_html==1.2.3.4:80\n");

  EXPECT_EQ(cp::web_directories(cp::Panel::plesk, layout).directories,
            (std::vector<std::string>{dir / "var/www/vhosts/a.example/httpdocs",
                                      dir / "var/www/vhosts/b.example/httpdocs"}));
  // The private_html directory of b.example is passed over; only public_html counts.
  EXPECT_EQ(cp::web_directories(cp::Panel::directadmin, layout).directories,
            (std::vector<std::string>{dir / "home/al/domains/a.example/public_html"}));
  EXPECT_EQ(cp::web_directories(cp::Panel::cpanel, layout).directories,
            (std::vector<std::string>{"/home/al/public_html"}));
  EXPECT_EQ(cp::web_directories(cp::Panel::none, layout).directories,
            (std::vector<std::string>{dir / "home", dir / "var/www/html"}));
}

TEST(WebDirectories, a_discovery_that_finds_nothing_says_why) {
  testutil::TempDir dir;
  const config::Layout layout = config::Layout::under(dir.path());
  // The scratch root is empty, so each panel's source is missing. Callers can tell this from a
  // normal result by the failed status that comes with the empty list.
  for (cp::Panel panel : {cp::Panel::cpanel, cp::Panel::plesk, cp::Panel::directadmin}) {
    SCOPED_TRACE(std::string(cp::panel_name(panel)));
    const cp::WebDirectories found = cp::web_directories(panel, layout);
    EXPECT_TRUE(found.directories.empty());
    EXPECT_FALSE(found.status);
  }
}
