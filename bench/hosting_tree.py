#!/usr/bin/python3
"""A realistic multi-account hosting tree for the full-server scan benchmarks.

Run with the system Python, as root or not:

    /usr/bin/python3 bench/hosting_tree.py [--cache DIR] [--accounts 50] [--unique-share 0.10]
                                          [--seed 31] [--uid-base 30001] [--refresh] DEST

Make-up of the tree, laid out as a root file system under DEST:

- 50 accounts (--accounts), DEST/home/user01 .. user50, each with one web directory
  DEST/home/userNN/public_html. Run as root, each account's files are owned by its own numeric
  user and group, --uid-base + index (0 keeps the files root's).
- Every WordPress version that the Debian suites below offer, one per suite that carries one:
  bullseye, bullseye-security, bookworm, bookworm-security, trixie, trixie-security, forky and sid
  (--suite replaces the list). The versions are dealt out in turn, so each is used by about the
  same number of accounts. Each account's public_html holds its version's WordPress core (the
  package's /usr/share/wordpress, with the links into its libjs-*, libphp-* and php-getid3
  dependencies replaced by the files they point at, and links that lead nowhere in those
  packages, like the one to the system's CA bundle, left out).
- Themes and plugins that Debian ships: each account gets one to three of the wordpress-theme-*
  packages built with its WordPress version (always the one its wordpress package recommends,
  the default theme), and each of the plugin packages (wordpress-civicrm, wordpress-shibboleth,
  wordpress-xrds-simple, wordpress-plugin-http-authentication, where a suite has them) with
  chance 1/2, at the version of the account's Debian release or else the newest.
- PHP libraries that Debian ships (LIBRARIES below: phpseclib, Guzzle, PSR, Symfony components,
  Twig, league/*, PHPMailer, SimplePie, Monolog, Carbon, Doctrine, etc.; those packages that hold
  PHP code under /usr/share/php), at the version of the account's Debian release or else the
  newest; each account takes a random twelfth to sixth of them under
  public_html/vendor/<package>/.
- Files of one package version are byte-identical in every account that has it: they are the
  duplicates. Their modification times are the package's.
- Per-account unique bytes, a stated share of the account's bytes (--unique-share, default 0.10):
  wp-config.php with the account's own database settings and random salts; page caches under
  wp-content/cache/ (text naming the account, 15% of the unique bytes); the rest uploads under
  wp-content/uploads/YYYY/MM/, random bytes behind a JPEG or PNG header, in image-like sizes
  (20 KB to 2 MB, with thumbnails of 2 to 30 KB).
- Two or three infected files per account, inert test content that the project's starter
  signatures detect, of four kinds: a web-shell stand-in in the uploads carrying the
  "torvelund-sample-marker" text (ClamAV body signature Torvelund.Sample.Marker-1), a plugin file
  carrying the "torvelund-sample-database-signature" text (the pattern database's
  Torvelund.Sample.Database-1), the EICAR test file in the uploads (Torvelund.Test.Eicar-1, the
  same bytes in every account that has it) and a WordPress core file with the marker prepended
  (so it differs from the clean copies, but is the same in two accounts of one version that
  chose the same file, as a mass infection is). Their paths, as seen with DEST as the root
  (/home/userNN/...), are written one per line to DEST/infected.txt.
- Deterministic given --seed: the same seed and the same Debian packages give the same bytes.
  A package whose file the mirror lacks (an index can name a file already gone) is left out and
  listed.

With the default suites in January 2027 this makes 8 WordPress versions (5.7.11, 5.7.14, 6.1.9,
6.1.17, 6.8.12, 6.8.13, 7.1.3, 7.1.4; 6 or 7 accounts each), 23 theme and 4 plugin package
versions, 408 library package versions of 136 packages: 223,699 files, 4.5 GiB, 34,271 distinct
contents (84.7% of the files and 79.9% of the bytes are copies), 10.0% unique bytes, 120
infected files.

The packages are downloaded with apt itself, under a private configuration in --cache (default
/var/tmp/torvelund-bench/debs): its own sources list naming the suites, its own lists, state and
archive directories, and the Debian archive keyring as its only trusted keys, so apt checks the
signature of each Release file and the hash of each package. The freshness of Release files
(Valid-Until) is not checked, as the clock of a build machine is not to be trusted for it; their
signatures are. Packages are extracted with dpkg-deb -x, never installed. Everything is cached:
a second run with the same suites needs no network (--refresh asks the archive again).

At the end it prints the make-up: accounts, files, bytes, distinct contents by SHA-256 and the
share of duplicates, the WordPress versions used with their Debian versions, the share of unique
bytes, and the infected paths.
"""

import argparse
import collections
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
ARCHIVE = "http://deb.debian.org/debian"
SECURITY = "http://deb.debian.org/debian-security"
SUITES = ["bullseye", "bullseye-security", "bookworm", "bookworm-security", "trixie",
          "trixie-security", "forky", "sid"]
PLUGINS = ["wordpress-civicrm", "wordpress-shibboleth", "wordpress-xrds-simple",
           "wordpress-plugin-http-authentication"]
# Libraries commonly found in web applications' vendor directories; names a suite lacks are
# skipped, as are packages without PHP code under /usr/share/php.
LIBRARIES = re.compile(r"^(php-phpseclib\d?|php-guzzlehttp-\w+|php-psr-[a-z-]+|"
                       r"php-symfony-(console|http-foundation|http-kernel|yaml|process|finder|"
                       r"filesystem|event-dispatcher|event-dispatcher-contracts|var-dumper|string|"
                       r"translation|translation-contracts|service-contracts|"
                       r"deprecation-contracts|polyfill-[a-z0-9-]+|mime|mailer|routing|"
                       r"dependency-injection|config|cache|cache-contracts|options-resolver|"
                       r"css-selector|dom-crawler|error-handler|stopwatch|validator|serializer|"
                       r"property-access|property-info|var-exporter|uid|intl)|"
                       r"php-twig(-[a-z-]+)?|php-league-[a-z-]+|libphp-phpmailer|libphp-simplepie|"
                       r"libphp-snoopy|php-monolog|php-nesbot-carbon|php-ramsey-[a-z-]+|"
                       r"php-doctrine-(inflector|instantiator|lexer|annotations|collections|"
                       r"event-manager|deprecations|persistence)|php-firebase-php-jwt|"
                       r"php-google-recaptcha|php-htmlpurifier|php-tcpdf|php-dompdf|"
                       r"php-paragonie-[a-z-]+|php-random-compat|php-getid3|php-mustache|"
                       r"php-erusev-parsedown(-extra)?|php-michelf-php-markdown|"
                       r"php-nikic-fast-route|"
                       r"php-pimple|php-sabre-[a-z-]+|php-webmozart-assert|php-brick-[a-z-]+|"
                       r"php-masterminds-html5|php-egulias-email-validator|"
                       r"php-sabberworm-css-parser|php-font-lib|php-svg-lib|php-mpdf|smarty[34]|"
                       r"php-phpmyadmin-[a-z-]+|php-composer-[a-z-]+|php-seld-[a-z-]+)$")
SUPPORT = re.compile(r"(?:^|[,|] *)((?:libjs-|libphp-|php-getid3)[a-z0-9.+-]*)")
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dest", type=pathlib.Path)
    parser.add_argument("--cache", type=pathlib.Path,
                        default=pathlib.Path("/var/tmp/torvelund-bench/debs"))
    parser.add_argument("--accounts", type=int, default=50)
    parser.add_argument("--unique-share", type=float, default=0.10)
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--uid-base", type=int, default=30001)
    parser.add_argument("--suite", action="append", dest="suites",
                        help="a Debian suite to take packages from (repeatable)")
    parser.add_argument("--refresh", action="store_true",
                        help="fetch the package lists again even when cached")
    args = parser.parse_args()
    if not 0 <= args.unique_share < 1:
        parser.error("--unique-share must be at least 0 and below 1")
    if not 1 <= args.accounts <= 999:
        parser.error("--accounts must be between 1 and 999")
    args.suites = args.suites or SUITES
    return args


def release(suite):
    """The Debian release a suite belongs to: bookworm for bookworm-security."""
    return suite.split("-")[0]


class Apt:
    """apt under a configuration of its own: its sources, keys, lists and archives."""

    def __init__(self, cache, suites):
        self.root = (cache / "apt").resolve()
        self.archives = self.root / "archives"
        for sub in ("parts", "preferences.d", "lists/partial", "archives/partial"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        sources = "".join(
            f"deb [signed-by={KEYRING}] {SECURITY if '-security' in s else ARCHIVE} {s} main\n"
            for s in suites)
        self.sources_changed = write_if_changed(self.root / "sources.list", sources)
        status = self.root / "status"
        if not status.exists():
            status.write_text("")
        r = self.root
        # Dir::Etc::parts and ::main point away from the host's configuration, so none of its
        # settings (trusted keys, relaxed checks) apply.
        conf = f"""Dir::Etc::parts "{r}/parts";
Dir::Etc::main "/dev/null";
Dir::Etc::sourcelist "{r}/sources.list";
Dir::Etc::sourceparts "{r}/parts";
Dir::Etc::trusted "{KEYRING}";
Dir::Etc::trustedparts "{r}/parts";
Dir::Etc::preferences "/dev/null";
Dir::Etc::preferencesparts "{r}/preferences.d";
Dir::State "{r}";
Dir::State::lists "{r}/lists";
Dir::State::status "{r}/status";
Dir::Cache "{r}";
Dir::Cache::archives "{r}/archives";
APT::Architecture "amd64";
APT::Architectures {{ "amd64"; }};
APT::Get::AllowUnauthenticated "false";
Acquire::AllowInsecureRepositories "false";
Acquire::AllowDowngradeToInsecureRepositories "false";
Acquire::Languages "none";
Acquire::Check-Valid-Until "false";
Acquire::Check-Date "false";
"""
        self.conf = self.root / "apt.conf"
        write_if_changed(self.conf, conf)

    def run(self, tool, args, cwd=None, check=True):
        result = subprocess.run([tool, *args], env={**ENV, "APT_CONFIG": str(self.conf)},
                                cwd=cwd, capture_output=True, text=True)
        if result.returncode != 0 and check:
            sys.exit(f"{tool} {' '.join(args[:3])}... failed:\n{result.stderr.strip()}")
        return result.stdout if result.returncode == 0 else None

    def update(self, refresh):
        lists = [p for p in (self.root / "lists").iterdir() if p.name.endswith("InRelease")]
        if lists and not refresh and not self.sources_changed:
            return False
        out = subprocess.run(["apt-get", "-q", "update"], env={**ENV, "APT_CONFIG": str(self.conf)},
                             capture_output=True, text=True)
        complaints = [line for line in out.stderr.splitlines()
                      if line.startswith(("E:", "W:")) and "unsandboxed" not in line]
        if out.returncode != 0 or complaints:
            sys.exit(f"apt-get update failed:\n{out.stderr.strip()}")
        return True

    def madison(self, names):
        """{package: [(version, suite)]}, newest first, for every name a suite has."""
        found = collections.defaultdict(list)
        for i in range(0, len(names), 200):
            for line in self.run("apt-cache", ["madison", *names[i:i + 200]]).splitlines():
                parts = [p.strip() for p in line.split("|")]
                if len(parts) != 3 or not parts[2].endswith("Packages"):
                    continue
                suite = parts[2].split()[1].split("/")[0]
                if (parts[1], suite) not in found[parts[0]]:
                    found[parts[0]].append((parts[1], suite))
        return dict(found)

    def records(self, names):
        """{(package, version): fields} from apt-cache show, for every version of the names."""
        records = {}
        for i in range(0, len(names), 200):
            text = self.run("apt-cache", ["show", *names[i:i + 200]])
            for block in text.split("\n\n"):
                fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", block, re.M))
                if "Package" in fields:
                    records[(fields["Package"], fields["Version"])] = fields
        return records

    def download(self, wanted):
        """Puts the .deb of each (package, version) in the archives; returns their paths and
        the packages the archive would not give (a mirror may lack a file its index names)."""
        paths = {}
        missing = []
        for name, version, filename in wanted:
            path = self.archives / pathlib.PurePosixPath(filename).name
            paths[(name, version)] = path
            if not path.exists():
                missing.append((name, version))
        if missing:
            partial = self.archives / "incoming"
            partial.mkdir(exist_ok=True)
            if os.geteuid() == 0:
                # apt downloads as its own unprivileged user when that user can write there.
                try:
                    shutil.chown(partial, user="_apt", group="root")
                except (LookupError, OSError):
                    pass
            for i in range(0, len(missing), 100):
                batch = missing[i:i + 100]
                if self.run("apt-get", ["-q", "download", *(f"{n}={v}" for n, v in batch)],
                            cwd=partial, check=False) is None:
                    for name, version in batch:  # one at a time, to learn which failed
                        if not (partial / paths[(name, version)].name).exists():
                            self.run("apt-get", ["-q", "download", f"{name}={version}"],
                                     cwd=partial, check=False)
            for name, version in missing:
                path = paths[(name, version)]
                got = partial / path.name
                if got.exists():
                    os.replace(got, path)
        failed = {key for key, path in paths.items() if not path.exists()}
        return {k: p for k, p in paths.items() if k not in failed}, failed


def write_if_changed(path, text):
    if path.exists() and path.read_text() == text:
        return False
    path.write_text(text)
    return True


def pick(versions, suite):
    """The version of the same suite, else of the same release, else the newest."""
    for version, s in versions:
        if s == suite:
            return version
    for version, s in versions:
        if release(s) == release(suite):
            return version
    return versions[0][0]


class Package:
    """An extracted .deb: its files below one directory, links resolved in a set of roots."""

    def __init__(self, name, version, deb, cache):
        self.name, self.version = name, version
        self.root = cache / "extracted" / f"{name}_{version.replace(':', '%')}"
        if not (self.root / ".complete").exists():
            if self.root.exists():
                shutil.rmtree(self.root)
            self.root.mkdir(parents=True)
            subprocess.run(["dpkg-deb", "-x", str(deb), str(self.root)], env=ENV, check=True)
            (self.root / ".complete").write_text("")

    def files(self, top, roots, unresolved):
        """[(path below top, real file)] for every regular file and resolvable link below top;
        the links that lead nowhere go to `unresolved`."""
        base = self.root / top
        out = []
        if not base.is_dir():
            return out
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                path = pathlib.Path(dirpath, name)
                real = resolve(path, self.root, roots) if path.is_symlink() else path
                if real is not None and real.is_file():
                    out.append((path.relative_to(base), real))
                elif path.is_symlink():
                    unresolved.add((self.name, str(path.relative_to(self.root))))
        return out


def resolve(link, root, roots, depth=0):
    """Follows a link inside a package as if its root were /, looking in the other roots too."""
    if depth > 8:
        return None
    target = os.readlink(link)
    inside = (pathlib.PurePosixPath("/") / link.parent.relative_to(root) / target)
    inside = pathlib.PurePosixPath(os.path.normpath(str(inside))).relative_to("/")
    for r in [root, *roots]:
        candidate = r / inside
        if candidate.is_symlink():
            return resolve(candidate, r, roots, depth + 1)
        if candidate.is_file():
            return candidate
    return None


def fetch(args):
    """Resolves, downloads and extracts every package; returns the selection."""
    apt = Apt(args.cache, args.suites)
    manifest_path = args.cache / "selection.json"
    updated = apt.update(args.refresh)
    if manifest_path.exists() and not updated:
        manifest = json.loads(manifest_path.read_text())
    else:
        manifest = select(apt, args.suites)
        manifest_path.write_text(json.dumps(manifest, indent=1, sort_keys=True))
    wanted = {(p["name"], p["version"], p["filename"]) for p in manifest["packages"]}
    debs, failed = apt.download(sorted(wanted))
    packages = {key: Package(*key, deb, args.cache) for key, deb in sorted(debs.items())}
    sites = []
    for site in manifest["wordpress"]:
        if ("wordpress", site["version"]) in failed:
            continue
        for part in ("support", "themes", "plugins", "libraries"):
            site[part] = [p for p in site[part] if tuple(p) not in failed]
        sites.append(site)
    manifest["wordpress"] = sites
    manifest["failed"] = sorted(failed)
    return manifest, packages


def select(apt, suites):
    names = apt.run("apt-cache", ["pkgnames"]).split()
    wp_names = sorted(n for n in names if n.startswith("wordpress"))
    lib_names = sorted(n for n in names if LIBRARIES.match(n) and not n.endswith("-doc"))
    # WordPress core links to files of the JavaScript and PHP libraries it depends on.
    support_names = set()
    for fields in apt.records(["wordpress"]).values():
        support_names |= set(SUPPORT.findall(fields["Depends"]))
    versions = apt.madison(sorted(set(wp_names + lib_names) | support_names))
    records = apt.records(sorted(versions))
    chosen = set()
    wordpress = []
    # One WordPress per suite that carries one: the newest version the suite itself has.
    for version, suite in versions["wordpress"]:
        if any(w["version"] == version for w in wordpress):
            continue
        fields = records[("wordpress", version)]
        depends = sorted(set(SUPPORT.findall(fields["Depends"])))
        support = [(d, pick(versions[d], suite)) for d in depends if d in versions]
        themes = [(t, version) for t in wp_names if t.startswith("wordpress-theme-")
                  and any(v == version for v, _ in versions.get(t, []))]
        plugins = [(p, pick(versions[p], suite)) for p in PLUGINS if p in versions]
        recommends = re.findall(r"wordpress-theme-[a-z]+", fields.get("Recommends", ""))
        libraries = [(lib, pick(versions[lib], suite)) for lib in lib_names if lib in versions
                     and records[(lib, pick(versions[lib], suite))].get("Architecture") == "all"]
        wordpress.append({"version": version, "suite": suite, "support": support,
                          "default_theme": recommends[0] if recommends else "",
                          "themes": sorted(themes), "plugins": plugins, "libraries": libraries})
        chosen |= {("wordpress", version), *support, *themes, *plugins, *libraries}
    wordpress.sort(key=lambda w: suites.index(w["suite"]) if w["suite"] in suites else len(suites))
    return {"wordpress": wordpress,
            "packages": [{"name": n, "version": v, "filename": records[(n, v)]["Filename"]}
                         for n, v in sorted(chosen)]}


class Tree:
    """Writes the accounts' files and keeps each one's digest, size and whether it is shared."""

    def __init__(self):
        self.entries = {}  # path -> (digest, size, from a package)
        self.source_digests = {}
        self.unresolved = set()

    def copy(self, source, target):
        target.parent.mkdir(parents=True, exist_ok=True)
        # A real copy, never a link: each account has its own inodes, as on a real server.
        shutil.copy2(source, target)
        digest = self.source_digests.get(source)
        if digest is None:
            digest = self.source_digests[source] = sha256(source.read_bytes())
        self.entries[target] = (digest, target.stat().st_size, True)

    def write(self, target, data, mode=0o644):
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        os.chmod(target, mode)
        self.entries[target] = (sha256(data), len(data), False)
        return len(data)

    def sizes(self, depth):
        """{first `depth` parts of the path: [total bytes, unique bytes]}."""
        sums = collections.defaultdict(lambda: [0, 0])
        for path, (_, size, shared) in self.entries.items():
            entry = sums[path.parts[:depth]]
            entry[0] += size
            entry[1] += 0 if shared else size
        return sums


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def wp_config(rng, account):
    salt_chars = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                  "!@#%^&*()-_[]{}<>~+=,.;:/?|")
    keys = ["AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT",
            "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"]
    password = "".join(rng.choice(salt_chars[:62]) for _ in range(24))
    lines = ["<?php", "/** The base configuration for WordPress. */", "",
             f"define( 'DB_NAME', '{account}_wp' );", f"define( 'DB_USER', '{account}_wp' );",
             f"define( 'DB_PASSWORD', '{password}' );", "define( 'DB_HOST', 'localhost' );",
             "define( 'DB_CHARSET', 'utf8mb4' );", "define( 'DB_COLLATE', '' );", ""]
    for key in keys:
        salt = "".join(rng.choice(salt_chars) for _ in range(64))
        lines.append(f"define( '{key}', '{salt}' );")
    lines += ["", f"$table_prefix = 'wp{rng.randrange(100, 999)}_';", "",
              "define( 'WP_DEBUG', false );", "", "if ( ! defined( 'ABSPATH' ) ) {",
              "\tdefine( 'ABSPATH', __DIR__ . '/' );", "}", "",
              "require_once ABSPATH . 'wp-settings.php';", ""]
    return "\n".join(lines).encode()


WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua garden kitchen travel bakery studio "
         "holiday recipe review news shop contact about gallery").split()


def page_cache(rng, account, size):
    body = []
    length = 0
    while length < size:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 18))).capitalize()
        body.append(f"<p>{sentence}.</p>")
        length += len(body[-1]) + 1
    head = (f"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{account} &#8211; {rng.choice(WORDS)}</title></head><body>\n")
    return (head + "\n".join(body) + "\n</body></html>\n<!-- page cached for "
            f"{account}.example.test -->\n").encode()


def image(rng, size):
    if rng.random() < 0.7:
        head = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
        tail = b"\xff\xd9"
        suffix = ".jpg"
    else:
        head, tail = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", b"\x00\x00\x00\x00IEND\xaeB`\x82"
        suffix = ".png"
    return head + rng.randbytes(max(0, size - len(head) - len(tail))) + tail, suffix


def unique_content(tree, rng, web, account, budget):
    """wp-config.php, page caches and uploads, about `budget` bytes in all; returns their sum."""
    written = tree.write(web / "wp-config.php", wp_config(rng, account), 0o640)
    cache_budget = int(budget * 0.15)
    n = 0
    while written < cache_budget:
        size = rng.randint(8_000, 60_000)
        slug = "-".join(rng.choice(WORDS) for _ in range(3))
        written += tree.write(web / f"wp-content/cache/page/{slug}-{n}/index.html",
                              page_cache(rng, account, size))
        n += 1
    n = 0
    while written < budget:
        size = min(int(rng.lognormvariate(11.9, 0.8)), 2_000_000, max(budget - written, 20_000))
        size = max(size, 20_000)
        data, suffix = image(rng, size)
        month = f"{rng.randint(2019, 2026)}/{rng.randint(1, 12):02d}"
        stem = f"{rng.choice(WORDS)}-{rng.choice(WORDS)}-{n}"
        written += tree.write(web / f"wp-content/uploads/{month}/{stem}{suffix}", data)
        for width in rng.sample([150, 300, 768, 1024], rng.randint(1, 3)):
            if written >= budget:
                break
            thumb, _ = image(rng, rng.randint(2_000, 30_000))
            written += tree.write(
                web / f"wp-content/uploads/{month}/{stem}-{width}x{width * 2 // 3}{suffix}", thumb)
        n += 1
    return written


# The files dropped into an account: where (the uploads or a plugin of its own), the names to
# choose from, the text marking it (None: the EICAR file), what it stands in for, and the name
# the starter signatures give it.
DROPPED = {
    "marker": ("uploads", ["cache", "thumb", "wp-tmp", "about", "image"], ".php",
               "torvelund-sample-marker", "a web shell dropped in the uploads",
               "Torvelund.Sample.Marker-1"),
    "database": ("plugin", ["widget", "loader", "functions"], ".php",
                 "torvelund-sample-database-signature", "an injected mailer in a plugin",
                 "Torvelund.Sample.Database-1"),
    "eicar": ("uploads", ["invoice", "scan", "readme"], ".txt", None, None,
              "Torvelund.Test.Eicar-1"),
}


def infections(tree, rng, web, account, core_files):
    """Two or three inert infected files; returns [(path below web, expected name)]."""
    made = []
    for kind in rng.sample(["marker", "database", "eicar", "core"], rng.randint(2, 3)):
        if kind == "core":
            rel, source = rng.choice(core_files)
            data = (b"<?php /* torvelund-sample-marker: an injected loader (inert) */ ?>"
                    + source.read_bytes())
            made.append((str(rel), data, "Torvelund.Sample.Marker-1"))
            continue
        where, names, suffix, marker, what, name = DROPPED[kind]
        if where == "uploads":
            folder = f"wp-content/uploads/{rng.randint(2021, 2026)}/{rng.randint(1, 12):02d}"
        else:
            plugin = rng.choice(["wp-widget-cache", "seo-helper", "backup-tools"])
            folder = f"wp-content/plugins/{plugin}"
        rel = f"{folder}/{rng.choice(names)}{suffix}"
        data = EICAR if marker is None else (
            f"<?php\n// {marker}: stands in for {what} of {account} (inert).\nreturn;\n").encode()
        made.append((rel, data, name))
    for rel, data, _ in made:
        tree.write(web / rel, data)
    return [(rel, name) for rel, _, name in made]


def build(args, manifest, packages):
    dest = args.dest.resolve()
    stamp = dest / ".torvelund-hosting-tree"
    if dest.exists() and any(dest.iterdir()) and not stamp.exists():
        sys.exit(f"{dest} is not empty and was not made by this script; not touching it")
    if (dest / "home").exists():
        shutil.rmtree(dest / "home")
    dest.mkdir(parents=True, exist_ok=True)
    stamp.write_text("")
    tree = Tree()
    sites = manifest["wordpress"]
    extracted = {}

    def files_of(name, version, top, support=()):
        key = (name, version, top)
        if key not in extracted:
            roots = [packages[(n, v)].root for n, v in support]
            extracted[key] = packages[(name, version)].files(top, roots, tree.unresolved)
        return extracted[key]

    def install(name, version, top, target, support=()):
        written = 0
        for rel, source in files_of(name, version, top, support):
            if top == "usr/share/wordpress" and str(rel) == "wp-config.php":
                continue  # Debian's own, which reads /etc/wordpress; each site has its own
            tree.copy(source, target / rel)
            written += tree.entries[target / rel][1]
        return written

    infected = []
    accounts = []
    owned = os.geteuid() == 0 and args.uid_base > 0
    for index in range(args.accounts):
        account = f"user{index + 1:02d}"
        rng = random.Random(f"{args.seed}:{account}")
        site = sites[index % len(sites)]
        home = dest / "home" / account
        web = home / "public_html"
        shared = install("wordpress", site["version"], "usr/share/wordpress", web,
                         [tuple(p) for p in site["support"]])
        themes = [tuple(t) for t in site["themes"]]
        default = [t for t in themes if t[0] == site["default_theme"]] or themes[-1:]
        others = [t for t in themes if t not in default]
        chosen = default + rng.sample(others, rng.randint(0, min(2, len(others))))
        for name, version in sorted(chosen):
            shared += install(name, version, "usr/share/wordpress", web)
        plugins = [tuple(p) for p in site["plugins"] if rng.random() < 0.5]
        for name, version in plugins:
            shared += install(name, version, "usr/share/wordpress", web)
        libraries = [tuple(lib) for lib in site["libraries"]
                     if files_of(*lib, "usr/share/php")]
        if libraries:
            libraries = sorted(rng.sample(libraries, rng.randint(len(libraries) // 12,
                                                                 max(len(libraries) // 6, 1))))
        for name, version in libraries:
            shared += install(name, version, "usr/share/php", web / "vendor" / name)
        budget = int(shared * args.unique_share / (1 - args.unique_share))
        unique_content(tree, rng, web, account, budget)
        core = [(rel, source) for rel, source in files_of("wordpress", site["version"],
                                                          "usr/share/wordpress")
                if rel.suffix == ".php" and len(rel.parts) == 1 and rel.name != "wp-config.php"]
        for rel, name in infections(tree, rng, web, account, core):
            infected.append((f"/home/{account}/public_html/{rel}", name))
        accounts.append({"name": account, "home": home, "site": site, "themes": chosen,
                         "plugins": plugins, "libraries": libraries})
        if owned:
            uid = args.uid_base + index
            for dirpath, _, filenames in os.walk(home):
                os.chown(dirpath, uid, uid)
                for name in filenames:
                    os.chown(os.path.join(dirpath, name), uid, uid, follow_symlinks=False)
    (dest / "infected.txt").write_text("".join(f"{p}\n" for p, _ in infected))
    return tree, accounts, infected, owned


def upstream_version(packages, version):
    text = (packages[("wordpress", version)].root
            / "usr/share/wordpress/wp-includes/version.php").read_text(errors="replace")
    found = re.search(r"\$wp_version\s*=\s*'([^']+)'", text)
    return found.group(1) if found else version.split("+")[0]


def report(args, manifest, packages, tree, accounts, infected, owned):
    files = len(tree.entries)
    total = sum(size for _, size, _ in tree.entries.values())
    unique = sum(size for _, size, shared in tree.entries.values() if not shared)
    distinct = {}
    for digest, size, _ in tree.entries.values():
        distinct[digest] = size
    distinct_bytes = sum(distinct.values())
    per_account = tree.sizes(len(accounts[0]["home"].parts))
    shares = [u / t for t, u in per_account.values()]
    sites = manifest["wordpress"]
    usage = collections.Counter(a["site"]["version"] for a in accounts)
    print(f"tree: {args.dest.resolve()} (seed {args.seed}; packages cached in "
          f"{args.cache.resolve()})")
    print(f"accounts: {len(accounts)} (home/user01 .. home/{accounts[-1]['name']}, each with "
          f"public_html" + (f"; owned by uid {args.uid_base} .. "
                            f"{args.uid_base + len(accounts) - 1})" if owned else ")"))
    print(f"files: {files}")
    print(f"bytes: {total} ({total / 2**20:.1f} MiB)")
    print(f"distinct contents (SHA-256): {len(distinct)} ({distinct_bytes / 2**20:.1f} MiB)")
    print(f"duplicate share: {1 - len(distinct) / files:.1%} of files, "
          f"{1 - distinct_bytes / total:.1%} of bytes are copies of a content met before")
    print(f"WordPress versions: {len(sites)}")
    for site in sites:
        print(f"  WordPress {upstream_version(packages, site['version'])}: Debian "
              f"{site['version']} ({site['suite']}), {usage[site['version']]} accounts; "
              f"{len(site['themes'])} themes, {len(site['plugins'])} plugins, "
              f"{len(site['libraries'])} library packages to choose from")
    themes = {t for a in accounts for t in a["themes"]}
    plugins = {p for a in accounts for p in a["plugins"]}
    libraries = {lib for a in accounts for lib in a["libraries"]}
    print(f"package versions used: {len(themes)} themes, {len(plugins)} plugins, "
          f"{len(libraries)} PHP libraries ({len({lib[0] for lib in libraries})} packages)")
    print(f"packages the archive would not give (left out): {len(manifest['failed'])}"
          + "".join(f"\n  {n}={v}" for n, v in manifest["failed"]))
    print(f"links left out (their target is in no package taken): {len(tree.unresolved)}")
    print(f"unique bytes (wp-config.php, caches, uploads, infected files): {unique / total:.1%} "
          f"of all bytes (asked {args.unique_share:.1%}; per account {min(shares):.1%} to "
          f"{max(shares):.1%})")
    print(f"infected files: {len(infected)} (paths with {args.dest.resolve()} as /, also in "
          f"{args.dest.resolve() / 'infected.txt'})")
    for path, name in infected:
        print(f"  {path}  {name}")


def main():
    args = options()
    args.cache.mkdir(parents=True, exist_ok=True)
    manifest, packages = fetch(args)
    if not manifest["wordpress"]:
        sys.exit("no suite offers a wordpress package")
    report(args, manifest, packages, *build(args, manifest, packages))


if __name__ == "__main__":
    main()
