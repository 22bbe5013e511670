"""The vendor's YARA rules (share/yara): what each rule reports, and how the installer lays out
yara/ beside the administrator's own rule files."""

import grp
import os
import pathlib
import stat

import pytest

from conftest import INSTALL_ROOT, REPO

YARA = INSTALL_ROOT / "yara"
VENDOR = "torvelund-webshells"
CACHE = INSTALL_ROOT / "var" / "matcher-cache" / "yara-rules.cache"

# One synthetic, inert sample per rule (name, content), none of which the starter signatures
# catch, and ordinary files, each close to a rule, that nothing flags.
PANEL = """<?php
$dir = isset($_GET['d']) ? $_GET['d'] : getcwd();
echo php_uname();
foreach (scandir($dir) as $f) {
    $o = posix_getpwuid(fileowner("$dir/$f"));
    printf("%s %o %s\\n", $f, fileperms("$dir/$f"), $o['name']);
}
if (isset($_FILES['u'])) { move_uploaded_file($_FILES['u']['tmp_name'], "$dir/upload.bin"); }
if (isset($_POST['c'])) { $c = $_POST['c']; echo shell_exec($c); }
"""
SAMPLES = [
    ("PhpShell_EvalRequest", "kept.php", "<?php $k = $_COOKIE['k']; eval($k);\n"),
    ("PhpShell_FileManagerPanel", "panel.php", PANEL),
    ("PhpShell_ImageHeaderPhp", "avatar.php", b"GIF89a;\n<?php echo 'avatar'; ?>\n"),
    ("PhpShell_PhpInImageName", "favicon.ico", "<?php echo base64_decode($_COOKIE['p']); ?>\n"),
    ("PhpShell_LongEncodedEval", "loader.php",
     "<?php eval(strrev(base64_decode('" + "QUFB" * 120 + "')));\n"),
    ("PhpShell_PregReplaceEvalRequest", "tpl.php",
     "<?php echo preg_replace('#(.*)#e', trim($_GET['r']), 'x');\n"),
    ("Htaccess_PhpInImages", ".htaccess",
     '<FilesMatch "\\.(jpg|png)$">\nSetHandler application/x-httpd-php\n</FilesMatch>\n'),
    ("Htaccess_PrependFromUploads", ".user.ini",
     "auto_prepend_file = /home/site/public_html/wp-content/uploads/2024/01/cache.ico\n"),
    ("Htaccess_SearchReferrerRedirect", ".htaccess",
     "RewriteEngine On\nRewriteCond %{HTTP_REFERER} (google|bing) [NC]\n"
     "RewriteRule ^(.*)$ http://landing.invalid/ [R=302,L]\n"),
]
CLEAN = [
    ("search.php", "<?php echo htmlspecialchars($_GET['q'] ?? '', ENT_QUOTES);\n"),
    ("photo.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(range(256)) * 4),
    ("listing.php", "<?php foreach (scandir(__DIR__) as $f) {\n"
                    "    printf('%s %o %s', $f, fileperms($f), posix_getpwuid(fileowner($f))['name']);\n}\n"),
    ("slug.php", "<?php echo preg_replace('/[^a-z]+/i', '-', $_GET['title'] ?? '');\n"),
    # What hosting panels and applications write: a PHP handler, image caching, a firewall's
    # prepended file, a referrer rule against hot-linking.
    (".htaccess", "AddHandler application/x-httpd-ea-php81 .php .php8 .phtml\n"
                  "<FilesMatch \"\\.(jpg|png|gif)$\">\nHeader set Cache-Control \"max-age=2592000\"\n"
                  "</FilesMatch>\nRewriteCond %{HTTP_REFERER} !^https?://(www\\.)?example\\.com [NC]\n"
                  "RewriteRule \\.(jpg|png)$ - [F]\n"),
    (".user.ini", "auto_prepend_file = '/home/site/public_html/wordfence-waf.php'\n"),
]
OWN_RULE = 'rule Local_Marker { strings: $m = "torvelund-yara-local" condition: $m }\n'


def mode_and_owner(path):
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


@pytest.mark.parametrize("rule,name,content", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_each_vendor_rule_reports_its_sample(installed, rule, name, content):
    sample = installed.write(installed.scratch / "site" / name, content)
    r = installed.run("scan-file", sample)
    assert (r.status, r.stdout) == (0, f"{{YARA}}.{VENDOR}.{rule}\n"), r.stderr


@pytest.mark.parametrize("name,content", CLEAN, ids=[c[0] for c in CLEAN])
def test_ordinary_files_are_not_flagged(installed, name, content):
    sample = installed.write(installed.scratch / "site" / name, content)
    r = installed.run("scan-file", sample)
    assert (r.status, r.stdout) == (0, "\n"), r.stderr


def test_a_root_scan_compiles_the_rules_for_the_group_only(installed):
    name, content = SAMPLES[2][1:]
    site = installed.scratch / "site"
    installed.write(site / name, content)
    r = installed.run("scan", site)
    assert r.status == 0, r.stderr
    assert f"{{YARA}}.{VENDOR}.PhpShell_ImageHeaderPhp" in r.stdout
    assert mode_and_owner(CACHE) == (0o640, 0, grp.getgrnam("torvelund").gr_gid)


def test_installer_follows_the_release_and_keeps_the_administrators_rules(installed):
    group = grp.getgrnam("torvelund").gr_gid
    own = installed.write(YARA / "custom-mine.yar", OWN_RULE, mode=0o666, owner=(65534, 65534))
    installed.write(YARA / f"{VENDOR}.yar", "rule Outdated { condition: false }\n")
    retired = installed.write(YARA / "torvelund-retired.yar", "rule Retired { condition: true }\n")
    # A link is neither followed nor changed: its target keeps its mode.
    target = installed.write(installed.scratch / "elsewhere.yar", OWN_RULE, mode=0o644)
    (YARA / "custom-link.yar").symlink_to(target)
    installed.write(CACHE, b"stale", mode=0o644, owner=(65534, 65534))
    for _ in range(2):  # idempotent
        installed.install()

    assert mode_and_owner(YARA) == (0o750, 0, group)
    assert own.read_text() == OWN_RULE
    assert mode_and_owner(own) == (0o640, 0, group)
    vendor = YARA / f"{VENDOR}.yar"
    assert vendor.read_bytes() == (REPO / "share" / "yara" / f"{VENDOR}.yar").read_bytes()
    assert mode_and_owner(vendor) == (0o640, 0, group)
    assert not retired.exists()
    assert (YARA / "custom-link.yar").is_symlink()
    assert mode_and_owner(target) == (0o644, 0, 0)
    assert mode_and_owner(CACHE) == (0o640, 0, group)

    marked = installed.write(installed.scratch / "site" / "notes.txt", "torvelund-yara-local\n")
    assert installed.run("scan-file", marked).stdout == "{YARA}.custom-mine.Local_Marker\n"


def test_installer_keeps_the_rules_an_update_installed(installed):
    installed.write(YARA / "version.txt", "7\n")
    updated = installed.write(YARA / f"{VENDOR}.yar", "rule Updated { condition: false }\n")
    extra = installed.write(YARA / "torvelund-extra.yar", "rule Extra { condition: false }\n")
    installed.install()
    assert updated.read_text() == "rule Updated { condition: false }\n"
    assert extra.exists()
