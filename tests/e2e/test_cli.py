"""The command tree: help, errors and exit statuses, version, the settings file, completion."""

import os
import pty
import re
import subprocess

import pytest

from conftest import BIN, SANITIZER_ENV


def test_no_words_prints_root_help_without_hidden_commands(installed):
    r = installed.run()
    assert r.status == 0
    assert r.stdout.startswith("Torvelund Version 3.0\n\nUsage:\n  torvelund [command]\n")
    assert re.search(r"^  version +Show version Information$", r.stdout, re.M)  # padded to the longest name
    assert "completion" not in r.stdout
    assert "--debug" not in r.stdout and "--config" not in r.stdout
    assert "      --scan-id-file string   Saves the scan id to file\n" in r.stdout


def test_version_prints_program_version(installed):
    r = installed.run("version")
    assert (r.status, r.stdout) == (0, "Torvelund Version 3.0.1\n")


def test_version_flag_is_an_unknown_flag(installed):
    r = installed.run("--version")
    assert r.status == 1
    assert r.stdout == "unknown flag: --version\n"
    assert r.stderr_without_log.startswith("Error: unknown flag: --version\nUsage:\n")


def test_unknown_command_suggests_close_names(installed):
    r = installed.run("versoin")
    assert r.status == 1
    text = 'unknown command "versoin" for "torvelund"\n\nDid you mean this?\n\tversion\n'
    assert r.stdout == text + "\n"
    assert r.stderr_without_log == "Error: " + text + "\nRun 'torvelund --help' for usage.\n"


@pytest.mark.parametrize("args, error", [
    ([], "accepts 1 arg(s), received 0"),
    (["bash", "zsh"], "accepts 1 arg(s), received 2"),
    (["tcsh"], 'invalid argument "tcsh" for "torvelund completion"'),
])
def test_completion_argument_errors(installed, args, error):
    r = installed.run("completion", *args)
    assert r.status == 1
    assert r.stdout == error + "\n"
    assert r.stderr_without_log.startswith(
        "Error: " + error + "\nUsage:\n  torvelund completion [bash|zsh|fish|powershell]\n")


def test_hidden_command_runs_when_named(installed):
    r = installed.run("completion", "bash")
    assert r.status == 0 and "complete -o default" in r.stdout


def test_missing_scanner_ends_even_version_with_status_1(installed):
    for path in ("/usr/bin/clamscan", "/usr/sbin/clamscan"):
        if os.path.lexists(path):
            os.remove(path)
    r = installed.run("version")
    assert r.status == 1
    assert r.stdout == "ERROR: clamscan binary not found. Make sure that clamAV is installed.\n"


MARKER = "torvelund-sample-marker"  # the starter body signature


@pytest.mark.parametrize("as_account, args, message", [
    # Missing arguments, files that are not there, refusals: said, and never status 0.
    (False, ["scan"], "ERROR: No file/directories provided"),
    (False, ["scan-from-file", "/nonexistent"], "ERROR: /nonexistent  doesn't exists"),
    (False, ["view-report"], "ERROR: No Scan ID provided."),
    (False, ["quarantine"], "ERROR: No SCANID provided"),
    (False, ["quarantine", "20261218-abcdef"], "open "),
    (False, ["restore-file", "/nonexistent"], ""),
    (False, ["blacklist-file", "/nonexistent", "x"], "ERROR:  /nonexistent  does not exists"),
    (False, ["unwhitelist-file"], "ERROR: No filename provided"),
    (False, ["monitor", "bogus"], "ERROR: Invalid argument."),
    (True, ["scan-all-accounts"], "ERROR: You must be root to run the command"),
    (True, ["cron-scan"], "ERROR: You must be root to run the command"),
    (True, ["monitor", "status"], "You must run this as root user."),
    (True, ["reinit"], "You must run this command as root"),
    (True, ["whitelist-file", "/etc/hostname", "x"], "ERROR:  "),
])
def test_failures_and_refusals_say_so_and_end_with_status_1(installed, as_account, args,
                                                            message):
    user = installed.add_user("erin") if as_account else None
    r = installed.run(*args, user=user)
    assert r.status == 1, (r.stdout, r.stderr)
    assert message in r.stdout
    assert "SUCCESS" not in r.stdout


@pytest.mark.parametrize("command", ["scan", "scan-from-file", "scan-file"])
@pytest.mark.parametrize("infected, flag, status", [
    (False, False, 0), (True, False, 0),  # a completed scan succeeds whatever it found
    (False, True, 0), (True, True, 1),    # --fail-on-detection: 1 for a finding
])
def test_fail_on_detection_sets_the_status_of_a_finding(installed, command, infected, flag,
                                                        status):
    sample = installed.write(installed.scratch / "site/x.php",
                             f"<?php // {MARKER}\n" if infected else "<?php echo 1;\n")
    target = sample if command == "scan-file" else sample.parent
    if command == "scan-from-file":
        target = installed.write(installed.scratch / "list.txt", f"{sample.parent}\n")
    r = installed.run(command, target, *(["--fail-on-detection"] if flag else []))
    assert r.status == status, (r.stdout, r.stderr)


@pytest.mark.parametrize("infected", [False, True])
def test_fail_on_detection_makes_any_failure_status_2_found_or_not(installed, infected):
    site = installed.scratch / "site"
    installed.write(site / "x.php", f"<?php // {MARKER}\n" if infected else "<?php echo 1;\n")
    # A start path that is not there fails the scan after the rest is scanned...
    r = installed.run("scan", site, "/nonexistent", "--fail-on-detection")
    assert r.status == 2, (r.stdout, r.stderr)
    assert ("*** None found ***" in r.stdout) != infected
    # ...as do a file scan-file cannot read and a refusal of the root-only scans.
    assert installed.run("scan-file", "/nonexistent", "--fail-on-detection").status == 2
    user = installed.add_user("frank")
    assert installed.run("scan-all-accounts", "--fail-on-detection", user=user).status == 2


@pytest.mark.parametrize("word, debug", [("--debug", True), ("--debug=true", False)])
def test_debug_only_as_the_exact_word(world, word, debug):
    r = world.run("version", word)  # no installation: the missing config file is logged at debug
    assert r.status == 0
    assert r.logged("DEBU", "Config file not found/opt/brannok/torvelund/etc/config.json") == debug


def test_debug_marker_file_turns_debug_on(installed):
    os.remove("/opt/brannok/torvelund/etc/config.json")
    installed.write("/opt/brannok/torvelund/etc/enabledebug")
    assert installed.run("version").logged(
        "DEBU", "Config file not found/opt/brannok/torvelund/etc/config.json")


def test_log_line_format(world):
    r = world.run("version", "--debug")
    line = next(l for l in r.stderr.splitlines() if "Config file not found" in l)
    assert line.startswith("\x1b[37mDEBU\x1b[0m[")
    assert line.endswith("Config file not found/opt/brannok/torvelund/etc/config.json ")


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_no_color_leaves_out_every_colour_sequence(world, no_color, coloured):
    env = {} if no_color is None else {"NO_COLOR": no_color}
    r = world.run("version", "--debug", env=env)
    line = next(l for l in r.stderr.splitlines() if "Config file not found" in l)
    assert line.startswith("\x1b[37mDEBU\x1b[0m[" if coloured else "DEBU[")
    # Standard output on a terminal, where console messages are coloured too.
    leader, follower = pty.openpty()
    p = subprocess.Popen([BIN, "syscheck"], stdout=follower, stderr=subprocess.DEVNULL,
                         env={"PATH": os.environ["PATH"], "HOME": "/root", "TERM": "xterm",
                              **SANITIZER_ENV, **env})
    os.close(follower)
    output = b""
    while chunk := _read_or_end(leader):
        output += chunk
    p.wait()
    os.close(leader)
    assert (b"\x1b[" in output) == coloured


def _read_or_end(fd):
    try:
        return os.read(fd, 4096)
    except OSError:  # EIO once the child has closed the terminal
        return b""


def test_settings_file_announced_for_commands_not_for_help(installed):
    installed.write("/root/.torvelund.yaml", "a: 1\n")
    assert installed.run("version").stdout == (
        "Using config file: /root/.torvelund.yaml\nTorvelund Version 3.0.1\n")
    assert "Using config file" not in installed.run("--help").stdout
    assert "Using config file" not in installed.run("help", "version").stdout


def test_settings_file_with_bad_content_is_silent(installed):
    installed.write("/root/.torvelund.yaml", "a: [1\n")
    assert installed.run("version").stdout == "Torvelund Version 3.0.1\n"


def test_an_accounts_settings_file_cannot_stall_or_feed_root(installed):
    # Root run with an account's HOME (sudo -E, panel hooks): the account controls what is there.
    uid, gid, home = installed.add_user("settler")
    os.symlink("/etc/shadow", f"{home}/.torvelund.json")
    os.mkfifo(f"{home}/.torvelund.yaml")
    os.chown(f"{home}/.torvelund.yaml", uid, gid, follow_symlinks=False)
    r = installed.run("version", env={"HOME": home}, timeout=20)
    assert r.stdout == "Torvelund Version 3.0.1\n"

    # A regular file of another account is not read either; the account's own file is.
    os.remove(f"{home}/.torvelund.json")
    os.remove(f"{home}/.torvelund.yaml")
    installed.write(f"{home}/.torvelund.json", "{}", owner=(65534, 65534))
    assert installed.run("version", env={"HOME": home}).stdout == "Torvelund Version 3.0.1\n"
    os.chown(f"{home}/.torvelund.json", uid, gid)
    assert installed.run("version", env={"HOME": home}).stdout == "Torvelund Version 3.0.1\n"
    assert installed.run("version", user=(uid, gid, home)).stdout.startswith("Using config file")


def test_help_of_a_command_lists_global_flags(installed):
    r = installed.run("version", "--help")
    assert r.stdout == (
        "Show version Information\n\nUsage:\n  torvelund version [flags]\n\n"
        "Flags:\n  -h, --help   help for version\n\n"
        "Global Flags:\n      --scan-id-file string   Saves the scan id to file\n")


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_script_is_valid_for_its_shell(installed, tmp_path, shell):
    r = installed.run("completion", shell)
    assert r.status == 0 and r.stderr_without_log == ""
    script = tmp_path / f"completion.{shell}"
    script.write_text(r.stdout)
    check = subprocess.run([shell, "-n", str(script)], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr


def test_completion_descriptions_for_zsh_and_fish(installed):
    assert "version:Show version Information" in installed.run("completion", "zsh").stdout
    assert "-d 'Show version Information'" in installed.run("completion", "fish").stdout


def test_powershell_completion_lists_commands(installed):
    r = installed.run("completion", "powershell")
    assert "Register-ArgumentCompleter" in r.stdout and "'version'" in r.stdout


def test_bash_completion_completes_a_sub_command(installed, tmp_path):
    script = tmp_path / "completion.bash"
    script.write_text(installed.run("completion", "bash").stdout)
    probe = (f"source {script}; COMP_WORDS=(torvelund ver); COMP_CWORD=1; "
             "__torvelund_complete; echo \"${COMPREPLY[@]}\"")
    out = subprocess.run(["bash", "-c", probe], capture_output=True, text=True)
    assert out.stdout.strip() == "version", out.stderr
