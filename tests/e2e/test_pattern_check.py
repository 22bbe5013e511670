"""The hidden `pattern-check` command: the looser pattern test on one file."""

import pytest


def test_pattern_check_is_hidden(installed):
    assert "pattern-check" not in installed.run().stdout


@pytest.mark.parametrize("args, out", [
    ([], "ERROR: No file name provided\n"),
    (["/home/nobody/none.php"], "ERROR: file not found  /home/nobody/none.php\n"),
])
def test_pattern_check_refusals(installed, args, out):
    r = installed.run("pattern-check", *args)
    assert (r.status, r.stdout) == (1, out)


@pytest.mark.parametrize("name, content, result", [
    # no extension filter and no space limit in this variant
    ("upload.txt", "x = move_uploaded_file($a, $b); " + " " * 300, "{SUSPICIOUS}.php.fileupload"),
    ("chr.php", ".chr(" * 30, "{SUSPICIOUS}.php.chr_func"),
    ("clean.php", "<?php echo 'hello'; ?>\n", ""),
], ids=["upload-in-txt", "chr-calls", "clean"])
def test_pattern_check_prints_the_result(installed, name, content, result):
    path = installed.write(installed.scratch / name, content)
    r = installed.run("pattern-check", path, "ignored-extra-argument")
    assert (r.status, r.stdout) == (0, f"Result :  {result}\n")


def test_pattern_check_of_an_empty_file_logs_end_of_file(installed):
    path = installed.write(installed.scratch / "empty.php", "")
    r = installed.run("pattern-check", path)
    assert (r.status, r.stdout) == (0, "Result :  \n")
    assert r.logged("ERRO", "EOF")
