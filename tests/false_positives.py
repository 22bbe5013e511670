#!/usr/bin/env python3
"""False-positive check: the starter signature set over real PHP and JavaScript applications.

Run as root with the system Python after a build (it imports the end-to-end harness, which needs
pytest): `/usr/bin/python3 tests/false_positives.py [BUILD_DIR]`. It

1. downloads Debian's packages of the applications and libraries below with `apt-get download`,
   and the npm tarballs of common front-end libraries below with `npm pack`, into
   BUILD_DIR/fp-packages (kept for the next run; only missing ones are fetched). Each tarball is
   pinned by its integrity (the sha512 the registry publishes), checked before it is used: a
   tarball that does not match fails the check;
2. inside a private mount namespace with overlays over the system directories (as the
   end-to-end suite does) installs the layout and the starter signatures as the installer does,
   unpacks every package with `dpkg -x` and every tarball (no member outside its directory) into
   the web directory of an account, and runs `torvelund scan` over it as root;
3. prints the number of packages, tarballs, files and .js files of each kind and the times, and
   every detection as "FALSE POSITIVE: FILE: SIGNATURE"; it ends with status 1 when there is any
   detection, when the scan did not complete, or when fewer files were scanned than MIN_FILES
   says for the kinds it had. When one kind cannot be downloaded (no package mirror, no npm
   registry) it says that kind was not checked and goes on with the other; when neither can,
   it ends with status 125 (skipped).

CTest runs it as the test `false_positives` (about two minutes, a third of it downloading).
"""

import base64
import csv
import glob
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build").resolve()
CACHE = BUILD / "fp-packages"
SKIPPED = 125  # the status CTest reads as a skipped test

# Applications and libraries a hosting account runs; every php-symfony-* package is added.
PACKAGES = [
    "wordpress", "wordpress-theme-twentytwentythree", "wordpress-theme-twentytwentytwo",
    "phpmyadmin", "roundcube-core", "roundcube-plugins", "roundcube-plugins-extra",
    "roundcube-skin-classic", "roundcube-skin-larry",
    "php-guzzlehttp-guzzle", "php-guzzlehttp-promises", "php-guzzlehttp-psr7",
    "php-twig", "php-phpseclib3", "libjs-jquery", "libjs-jquery-ui",
    "dokuwiki", "adminer", "libphp-phpmailer", "php-monolog", "php-getid3", "composer",
    "php-league-commonmark", "php-doctrine-dbal", "php-laravel-framework", "php-tcpdf",
    "php-htmlpurifier", "libjs-bootstrap4", "libjs-underscore", "libjs-codemirror", "libjs-d3",
    "libjs-moment", "cacti", "zabbix-frontend-php", "php-horde", "libjs-mathjax",
    # JavaScript libraries, minified and not: editors, frameworks, widgets, charts and maps.
    "ckeditor", "libjs-angularjs", "libjs-bootstrap", "libjs-bootstrap5", "libjs-lodash",
    "libjs-highlight.js", "libjs-chart.js", "libjs-pdf", "libjs-three", "libjs-leaflet",
    "libjs-openlayers", "libjs-select2.js", "libjs-jquery-datatables",
    "libjs-jquery-tablesorter", "libjs-popper.js", "libjs-vue", "libjs-dojo-core",
    "libjs-cryptojs", "libjs-katex", "node-prismjs",
]

# Front-end libraries as sites ship them, from the npm registry: NAME@VERSION and the tarball's
# integrity, `npm view NAME@VERSION dist.integrity`, which pins its bytes.
NPM_TARBALLS = {
    # jQuery (an old and a current release) and its plugins.
    "jquery@3.7.1": "sha512-m4avr8yL8kmFN8psrbFFFmB/If14iN5o9nw/NgnnM+kybDJpRsAynV2BsfpTYrTRysYUdADVD7CkUUizgkpLfg==",
    "jquery@1.12.4": "sha512-UEVp7PPK9xXYSk8xqXCJrkXnKZtlgWkd2GsAQbMRFK6S/ePU2JN5G2Zum8hIVjzR3CpdfSqdqAzId/xd4TJHeg==",
    "jquery-migrate@3.4.1": "sha512-6RaV23lLAYccu8MtLfy2sIxOvx+bulnWHm/pvffAi7KOzPk1sN9IYglpkl1ZNCj1FSgSNDPS2fSZ1hWsXc200Q==",
    "jquery-ui@1.13.3": "sha512-D2YJfswSJRh/B8M/zCowDpNFfwsDmtfnMPwjJTyvl+CBqzpYwQ+gFYIbUUlzijy/Qvoy30H1YhoSui4MNYpRwA==",
    "jquery-validation@1.21.0": "sha512-xNot0rlUIgu7duMcQ5qb6MGkGL/Z1PQaRJQoZAURW9+a/2PGOUxY36o/WyNeP2T9R6jvWB8Z9lUVvvQWI/Zs5w==",
    "select2@4.1.0-rc.0": "sha512-Hr9TdhyHCZUtwznEH2CBf7967mEM0idtJ5nMtjvk3Up5tPukOLXbHUNmh10oRfeNIhj+3GD3niu+g6sVK+gK0A==",
    "datatables.net@2.1.8": "sha512-47ULt+U4bcjbuGTpTlT6SnCuSFVRBxxdWa6X3NfvTObBJ2BZU0o+JUIl05wQ6cABNIavjbAV51gpgvFsMHL9zA==",
    "slick-carousel@1.8.1": "sha512-XB9Ftrf2EEKfzoQXt3Nitrt/IPbT+f1fgqBdoxO3W/+JYvtEOW6EgxnWfr9GH6nmULv7Y2tPmEX3koxThVmebA==",
    "owl.carousel@2.3.4": "sha512-JaDss9+feAvEW8KZppPSpllfposEzQiW+Ytt/Xm5t/3CTJ7YVmkh6RkWixoA2yXk2boIwedYxOvrrppIGzru9A==",
    "magnific-popup@1.1.0": "sha512-ghSa/1TKsOUL6ZlHfcfFCoB9Wms2nqaDdBEPh6QX9jFYQyMkUu7ciU1mrxedWWq4NM2m1C/llhHKLt6GKRYOzg==",
    "lightbox2@2.11.4": "sha512-Fof7RJFWV3Fe4CWTjpto30h04Led97nRStFNLaUD/VrlEs72r7LF9WMndENYvU2e4o8WboSuy+dmetXSKSnQ2Q==",
    "isotope-layout@3.0.6": "sha512-z2ZKablhocXhoNyWwzJPFd7u7FWbYbVJA51Nvsqsod8jH2ExGc1SwDsSWKE54e3PhXzqf2yZPhFSq/c2MR1arw==",
    "imagesloaded@5.0.0": "sha512-/0JGSubc1MTCoDKVmonLHgbifBWHdyLkun+R/151E1c5n79hiSxcd7cB7mPXFgojYu8xnRZv7GYxzKoxW8BetQ==",
    # Frameworks, bundled and minified.
    "react@18.3.1": "sha512-wS+hAgJShR0KhEvPJArfuPVN1+Hz1t0Y6n5jLrGQbkb4urgPE/0Rve+1kMB1v/oWgHgm4WIcV+i7F2pTVj+2iQ==",
    "react-dom@18.3.1": "sha512-5m4nQKp+rZRb09LNH59GM4BxTh9251/ylbKIbpe7TpGxfJ+9kv6BLkLBXIjjspbgbnIBNqlI23tRnTWT0snUIw==",
    "vue@3.4.38": "sha512-f0ZgN+mZ5KFgVv9wz0f4OgVKukoXtS3nwET4c2vLBGQR50aI8G0cqbFtLlX9Yiyg3LFGBitruPHt2PxwTduJEw==",
    "vue@2.7.16": "sha512-4gCtFXaAA3zYZdTp5s4Hl2sozuySsgz4jy1EnpBHNfpMa9dK1ZCG7viqBPCwXtmgc8nHqUsAu3G4gtmXkkY3Sw==",
    "vue-router@4.4.3": "sha512-sv6wmNKx2j3aqJQDMxLFzs/u/mjA9Z5LCgy6BE0f7yFWMjrPLnS/sPNn8ARY/FXw6byV18EFutn5lTO6+UsV5A==",
    "angular@1.8.3": "sha512-5qjkWIQQVsHj4Sb5TcEs4WZWpFeVFHXwxEBHUhrny41D8UrBAd6T/6nPPAsLngJCReIOqi95W3mxdveveutpZw==",
    "alpinejs@3.14.1": "sha512-ICar8UsnRZAYvv/fCNfNeKMXNoXGUfwHrjx7LqXd08zIP95G2d9bAOuaL97re+1mgt/HojqHsfdOLo/A5LuWgQ==",
    "htmx.org@1.9.12": "sha512-VZAohXyF7xPGS52IM8d1T1283y+X4D+Owf3qY1NZ9RuBypyu9l8cGsxUMAG5fEAb/DhT7rDoJ9Hpu5/HxFD3cw==",
    "knockout@3.5.1": "sha512-wRJ9I4az0QcsH7A4v4l0enUpkS++MBx0BnL/68KaLzJg7x1qmbjSlwEoCNol7KTYZ+pmtI7Eh2J0Nu6/2Z5J/Q==",
    "backbone@1.6.0": "sha512-13PUjmsgw/49EowNcQvfG4gmczz1ximTMhUktj0Jfrjth0MVaTxehpU+qYYX4MxnuIuhmvBLC6/ayxuAGnOhbA==",
    "handlebars@4.7.8": "sha512-vafaFqs8MZkRrSX7sFVUdo3ap/eNiLnb4IakshzvP56X5Nr1iGKAIqdX6tMlm6HcNRIkr6AxO5jFEoJzzpT8aQ==",
    # Utilities, with their dist/ builds.
    "lodash@4.17.21": "sha512-v2kDEe57lecTulaDIuNTPy3Ry4gLGJ6Z1O3vE1krgXZNrsQ+LFTGHVxVjcXPs17LhbZVGedAJv8XZ1tvj5FvSg==",
    "underscore@1.13.7": "sha512-GMXzWtsc57XAtguZgaQViUOzs0KTkk8ojr3/xAxXLITqf/3EMwxC0inyETfDFjH/Krbhuep0HNbbjI9i/q3F3g==",
    "moment@2.30.1": "sha512-uEmtNhbDOrWPFS+hdjFCBfy9f2YoyzRpwcl+DqpC6taX21FzsTLQVbMV/W7PzNSX6x/bhC1zA3c2UQ5NzH6how==",
    "axios@1.7.7": "sha512-S4kL7XrjgBmvdGut0sN3yJxqYzrDOnivkBiN0OFs6hLiUam3UPvswUo0kqGyhqUZGEOytHyumEdXsAkgCOUf3Q==",
    "crypto-js@4.2.0": "sha512-KALDyEYgpY+Rlob/iriUtjV6d5Eq+Y191A5g4UqLAi8CyGP9N1+FdVbkc1SxKc2r4YAYqG8JzO2KGL+AizD70Q==",
    "js-cookie@3.0.5": "sha512-cEiJEAEoIbWfCZYKWhVwFuvPX1gETRYPw6LlaTKoxD3s2AkXzkCjnp6h0V77ozyqj0jakteJ4YqDJT830+lVGw==",
    "dompurify@3.1.6": "sha512-cTOAhc36AalkjtBpfG6O8JimdTMWNXjiePT2xQH/ppBGi/4uIpmj8eKyIkMJErXWARyINV/sB38yf8JCLF5pbQ==",
    "jszip@3.10.1": "sha512-xXDvecyTpGLrqFrvkrUSoxxfJI5AH7U8zxxtVclpsUtMCq4JQ290LY8AW5c7Ggnr/Y/oK+bQMbqK2qmtk3pN4g==",
    "socket.io-client@4.7.5": "sha512-sJ/tqHOCe7Z50JCBCXrsY3I2k03iOiUe+tj1OmKeD2lXPiGH/RUCdTZFoqVyN7l1MnpIzPrGtLcijffmeouNlQ==",
    # Editors, whose plugins and language files are many small scripts.
    "tinymce@7.3.0": "sha512-Ls4PgYlpk73XAxBSBqbVmSl8Mb3DuNfgF01GZ0lY6/MOEVRl3IL+VxC1Oe6165e8WqbqVsxO3Qj/PmoYNvQKGQ==",
    "tinymce@6.8.4": "sha512-okoJyxuPv1gzASxQDNgQbnUXOdAIyoOSXcXcZZu7tiW0PSKEdf3SdASxPBupRj+64/E3elHwVRnzSdo82Emqbg==",
    "ckeditor4@4.22.1": "sha512-Yj4vTHX5YxHwc48gNqUqTm+KLkRr9tuyb4O2VIABu4oKHWRNVIdLdy6vUNe/XNx+RiTavMejfA1MVOU/MxLjqQ==",
    "@ckeditor/ckeditor5-build-classic@41.4.2": "sha512-fdsxmEPdNdo/usXyYMS2cN/E9KcQIrtmImUYDI+jEs6yzmSgI8By01n+enkKgVxu+2t+g+ctjQwrCpiyWIHTAQ==",
    # Layout, widgets, charts, maps, media, animation and icons.
    "bootstrap@5.3.3": "sha512-8HLCdWgyoMguSO9o+aH+iuZ+aht+mzW0u3HIMzVu7Srrpv7EBBxTnrFlSCskwdY1+EOFQSm7uMJhNQHkdPcmjg==",
    "bootstrap@3.4.1": "sha512-yN5oZVmRCwe5aKwzRj6736nSmKDX7pLYwsXiCj/EYmo16hODaBiT4En5btW/jhBF/seV+XMx3aYwukYC3A49DA==",
    "@popperjs/core@2.11.8": "sha512-P1st0aksCrn9sGZhp8GMYwBnQsbvAWsZAX44oXNNvLHGqAOcoVxmjZiohstwQ7SqKnbR47akdNi+uleWD8+g6A==",
    "swiper@11.1.14": "sha512-VbQLQXC04io6AoAjIUWuZwW4MSYozkcP9KjLdrsG/00Q/yiwvhz9RQyt0nHXV10hi9NVnDNy1/wv7Dzq1lkOCQ==",
    "flatpickr@4.6.13": "sha512-97PMG/aywoYpB4IvbvUJi0RQi8vearvU0oov1WW3k0WZPBMrTQVqekSX5CjSG/M4Q3i6A/0FKXC7RyAoAUUSPw==",
    "sweetalert2@11.12.4": "sha512-ZSpyaLbAmn4b7xjnV9x9BFD1UOrCAhIzm1D8dZ443kGxtVKqbTIA5SgXs4xeEtmFfEXUyC3RBgpSlu1AXmCiHA==",
    "d3@7.9.0": "sha512-e1U46jVP+w7Iut8Jt8ri1YsPOvFpg46k+K8TpCb0P+zjCkjkPnV7WzfDJzMHy1LnA+wj5pLT1wjO901gLXeEhA==",
    "chart.js@4.4.4": "sha512-emICKGBABnxhMjUjlYRR12PmOXhJ2eJjEHL2/dZlWjxRAZT1D8xplLFq5M0tMQK8ja+wBS/tuVEJB5C6r7VxJA==",
    "three@0.169.0": "sha512-Ed906MA3dR4TS5riErd4QBsRGPcx+HBDX2O5yYE5GqJeFQTPU+M56Va/f/Oph9X7uZo3W3o4l2ZhBZ6f6qUv0w==",
    "leaflet@1.9.4": "sha512-nxS1ynzJOmOlHp+iL3FyWqK89GtNL8U8rvlMOsQdTTssxZwCXh8N2NB3GDQOL+YR3XnWyZAxwQixURb+FA74PA==",
    "mediaelement@4.2.17": "sha512-v+NcqaylHNPFbpfPwlyw8/LnKcuSyYlWaMcUvB+zBzP9jkVvHmVl63JebGOC3Zmimh4dRq6vzXlbda4e5jT4VQ==",
    "video.js@8.17.4": "sha512-AECieAxKMKB/QgYK36ci50phfpWys6bFT6+pGMpSafeFYSoZaQ2Vpl83T9Qqcesv4TO7oNtiycnVeaBnrva2oA==",
    "gsap@3.12.5": "sha512-srBfnk4n+Oe/ZnMIOXt3gT605BX9x5+rh/prT2F1SsNJsU1XuMiP0E2aptW481OnonOGACZWBqseH5Z7csHxhQ==",
    "@fortawesome/fontawesome-free@6.6.0": "sha512-60G28ke/sXdtS9KZCpZSHHkCbdsOGEhIUGlwq6yhY74UpTiToIh8np7A8yphhM4BWsvNFtIvLpi4co+h9Mr9Ow==",
    "font-awesome@4.7.0": "sha512-U6kGnykA/6bFmg1M/oT9EkFeIYv7JlX3bozwQJWiiLz6L0w3F5vBVPxHlwyX/vtNq1ckcpRKOB9f2Qal/VtFpg==",
}

# npm's error codes for a registry it cannot reach, or that cannot answer.
UNREACHABLE = re.compile(r"E5\d\d|ECONNREFUSED|ECONNRESET|ENOTFOUND|EAI_AGAIN|ETIMEDOUT"
                         r"|ESOCKETTIMEDOUT|ENETUNREACH|EHOSTUNREACH")

# Fewer files scanned than these, added up over the kinds downloaded whole, means the scan
# missed most of them.
MIN_FILES = {"Debian": 30000, "npm": 12000}

if os.environ.get("TORVELUND_PRIVATE_MOUNTS") != "1":
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env",
                          "TORVELUND_PRIVATE_MOUNTS=1", sys.executable, *sys.argv])

os.environ.setdefault("TORVELUND_BIN", str(BUILD / "torvelund"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import World  # noqa: E402


class BadTarball(Exception):
    """An npm tarball that cannot be used: fetching it failed, or it is not the pinned one."""


def package_names():
    symfony = subprocess.run(["apt-cache", "pkgnames", "php-symfony"], check=True,
                             capture_output=True, text=True).stdout.split()
    return sorted(set(PACKAGES) | set(symfony))


def download(names):
    """The .deb files of `names`, fetching the missing ones; None when they cannot be had."""
    CACHE.mkdir(parents=True, exist_ok=True)
    missing = [n for n in names if not glob.glob(str(CACHE / f"{n}_*.deb"))]
    fetch = ["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", *missing]
    if missing and subprocess.run(fetch, cwd=CACHE, stdout=subprocess.DEVNULL).returncode != 0:
        # A fresh machine may have no package lists yet.
        subprocess.run(["apt-get", "update", "-qq"], check=False)
        if subprocess.run(fetch, cwd=CACHE, stdout=subprocess.DEVNULL).returncode != 0:
            return None
    return {n: glob.glob(str(CACHE / f"{n}_*.deb"))[0] for n in names}


def tarball_name(spec):
    """The name `npm pack` gives the tarball of NAME@VERSION (`@scope/name` as `scope-name`)."""
    name, _, version = spec.rpartition("@")
    return f"{name.lstrip('@').replace('/', '-')}-{version}.tgz"


def check_integrity(path, spec):
    digest = hashlib.sha512(pathlib.Path(path).read_bytes()).digest()
    actual = "sha512-" + base64.b64encode(digest).decode()
    if actual != NPM_TARBALLS[spec]:
        raise BadTarball(f"{path}: {spec} has the integrity {actual}, not the pinned "
                         f"{NPM_TARBALLS[spec]}")


def npm_pack(specs):
    """Fetches the tarballs of `specs` into the cache, each going there once its integrity was
    checked; returns why some could not be fetched (no npm, no registry), or None."""
    if shutil.which("npm") is None:
        return "npm is not installed"
    # npm gets a cache of its own, removed with this directory: the bytes come from the
    # registry, not from what an earlier run left, and root's own npm cache stays as it was.
    with tempfile.TemporaryDirectory(prefix=".npm-", dir=CACHE) as scratch:
        r = subprocess.run(["npm", "pack", "--json", "--ignore-scripts", "--fetch-retries=1",
                            "--cache", f"{scratch}/cache", "--pack-destination", scratch,
                            *specs], cwd=scratch, capture_output=True, text=True)
        for spec in specs:
            fetched = pathlib.Path(scratch) / tarball_name(spec)
            if fetched.exists():
                check_integrity(fetched, spec)
                os.replace(fetched, CACHE / tarball_name(spec))
    if r.returncode == 0:
        return None
    try:
        error = json.loads(r.stdout)["error"]
    except (ValueError, KeyError, TypeError):
        error = {"code": "", "summary": r.stderr.strip()}
    if UNREACHABLE.fullmatch(error.get("code") or ""):
        return f"the registry could not be reached ({error['code']})"
    raise BadTarball(f"npm pack failed: {error.get('code')} {error.get('summary')}")


def fetch_npm():
    """The pinned tarballs that can be had, each checked against its integrity, fetching the
    missing ones; and why the others could not be fetched, or None."""
    CACHE.mkdir(parents=True, exist_ok=True)
    missing = [s for s in NPM_TARBALLS if not (CACHE / tarball_name(s)).exists()]
    why = npm_pack(missing) if missing else None
    tarballs = {}
    for spec in NPM_TARBALLS:
        path = CACHE / tarball_name(spec)
        if path.exists():
            check_integrity(path, spec)
            tarballs[spec] = path
        elif why is None:
            raise BadTarball(f"npm pack did not write {path.name} for {spec}")
    return tarballs, why


def unpack(debs, top):
    for name, deb in debs.items():
        subprocess.run(["dpkg", "-x", deb, str(top / name)], check=True)


def within(path, root):
    return path == root or path.startswith(root + os.sep)


def unpack_tarball(tgz, dest):
    """Unpacks an npm tarball into `dest` without its top directory (npm's `package/`). A member
    named from the root or with a `..`, a link that leads out of `dest`, and a member that is no
    file, directory or link make it a BadTarball."""
    def relative(name):
        parts = pathlib.PurePosixPath(name).parts
        if name.startswith("/") or ".." in parts:
            raise BadTarball(f"{tgz}: refused member {name!r}")
        return pathlib.PurePosixPath(*parts[1:])

    dest.mkdir(parents=True)
    root = os.path.realpath(dest)
    with tarfile.open(tgz, "r:gz") as tar:
        for member in tar:
            name = relative(member.name)
            if not name.parts:
                continue  # the top directory itself
            # The real directory it goes into: a link the tarball made earlier is followed.
            parent = os.path.realpath(dest / name.parent)
            if not within(parent, root):
                raise BadTarball(f"{tgz}: {member.name!r} goes out of the package")
            os.makedirs(parent, exist_ok=True)
            path = os.path.join(parent, name.name)
            if os.path.islink(path):
                os.unlink(path)
            if member.isdir():
                os.makedirs(path, exist_ok=True)
            elif member.isfile():
                with tar.extractfile(member) as data, open(path, "wb") as out:
                    shutil.copyfileobj(data, out)
                os.chmod(path, 0o755 if member.mode & 0o111 else 0o644)
            elif member.issym():
                target = os.path.realpath(os.path.join(parent, member.linkname))
                if member.linkname.startswith("/") or not within(target, root):
                    raise BadTarball(f"{tgz}: link {member.name!r} leads out of the package")
                os.symlink(member.linkname, path)
            elif member.islnk():
                source = os.path.realpath(dest / relative(member.linkname))
                if not within(source, root) or not os.path.isfile(source):
                    raise BadTarball(f"{tgz}: link {member.name!r} leads out of the package")
                shutil.copyfile(source, path)
            else:
                raise BadTarball(f"{tgz}: {member.name!r} is no file, directory or link")


def census(trees, skipped):
    """The regular files under `trees` that the scan did not skip, and the .js files of them."""
    files = js = 0
    for tree in trees:
        for directory, _, names in os.walk(tree):
            for name in names:
                path = os.path.join(directory, name)
                if os.path.isfile(path) and not os.path.islink(path) and path not in skipped:
                    files += 1
                    js += name.endswith(".js")
    return files, js


def scan_report(run, home):
    """The scan's report, its detections and the paths of the files it skipped."""
    sid = re.search(r"^SCANID: (\S+)$", run.stdout, re.M).group(1)
    reports = pathlib.Path(f"{home}/.torvelund/reports")
    report = json.loads((reports / f"{sid}.report").read_text(encoding="utf-8"))
    found = (reports / f"{sid}.txt").read_text(
        encoding="utf-8", errors="surrogateescape").splitlines()
    skipped = set()
    if report.get("skipped_file"):
        with open(report["skipped_file"], encoding="utf-8", errors="surrogateescape",
                  newline="") as records:
            skipped = {record[0] for record in csv.reader(records, delimiter=":") if record}
    return report, found, skipped


def main():
    start = time.monotonic()
    names = package_names()
    debs = download(names)
    if debs is None:
        print("the Debian set was not checked: its packages could not be downloaded "
              "(no package mirror?)")
        debs = {}
    downloaded_debs = time.monotonic()
    try:
        tarballs, why = fetch_npm()
    except BadTarball as e:
        print(f"error: {e}")
        return 1
    if why is not None and not tarballs:
        print(f"the npm set was not checked: {why}")
    elif why is not None:
        print(f"{len(NPM_TARBALLS) - len(tarballs)} of the npm set's {len(NPM_TARBALLS)} "
              f"tarballs were not checked: {why}: "
              f"{' '.join(s for s in NPM_TARBALLS if s not in tarballs)}")
    if not debs and not tarballs:
        print("skipped: nothing could be downloaded")
        return SKIPPED
    downloaded = time.monotonic()

    # The account's tree and the overlays live in memory: unpacking and removing some 50,000
    # files on disk would take longer than scanning them.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="torvelund-fp-"))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", str(scratch)], check=True)
    world = World(scratch)
    world.mount()
    try:
        world.install()
        subprocess.run([str(REPO / "scripts" / "install-pattern-db.sh"),
                        str(BUILD / "torvelund-encrypt-db"), "/"], check=True)
        uid, gid, home = world.add_user("fpcheck")
        top = pathlib.Path(home) / "public_html"
        top.mkdir()
        unpack(debs, top)
        for spec, tgz in tarballs.items():
            unpack_tarball(tgz, top / "npm" / spec)
        subprocess.run(["chown", "-R", f"{uid}:{gid}", home], check=True)
        files = sum(len(f) for _, _, f in os.walk(top))
        unpacked = time.monotonic()

        r = world.run("scan", top, timeout=3600)
        scanned = time.monotonic()
        report, found, skipped = scan_report(r, "/root")
        kinds = {"Debian": census([top / n for n in debs], skipped),
                 "npm": census([top / "npm"] if tarballs else [], skipped)}
    except BadTarball as e:
        print(f"error: {e}")
        return 1
    finally:
        world.unmount()
        subprocess.run(["umount", "-l", str(scratch)], check=False)
        os.rmdir(scratch)

    files_scanned = report["files_scanned"]
    print(f"Debian packages: {len(debs)}; files scanned: {kinds['Debian'][0]}, "
          f".js files: {kinds['Debian'][1]}")
    print(f"npm tarballs: {len(tarballs)}; files scanned: {kinds['npm'][0]}, "
          f".js files: {kinds['npm'][1]}")
    print(f"files unpacked: {files}; files scanned: {files_scanned}; .js files scanned: "
          f"{kinds['Debian'][1] + kinds['npm'][1]}; files skipped: {len(skipped)}")
    print(f"time: download {downloaded_debs - start:.0f} s (Debian) + "
          f"{downloaded - downloaded_debs:.0f} s (npm), install and unpack "
          f"{unpacked - downloaded:.0f} s, scan {scanned - unpacked:.0f} s, "
          f"all {time.monotonic() - start:.0f} s")
    for line in found:
        print(f"FALSE POSITIVE: {line}")
    print(f"detections: {len(found)}")
    if report["status"] != "completed":
        print(f"the scan did not complete: {report['status']}")
        return 1
    least = (MIN_FILES["Debian"] if debs else 0) + (MIN_FILES["npm"] if why is None else 0)
    if files_scanned < least:
        print(f"too few files scanned: {files_scanned} < {least}")
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
