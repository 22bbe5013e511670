

@pytest.mark.parametrize("content", ["", "  \n", "self", "../1", "999999999"])
def test_a_pid_file_naming_no_collector_means_not_running(installed, content):
    installed.write(PID_FILE, content)
    assert installed.run("waflogs", "status").stdout == "Not running\n"
    assert installed.run("waflogs", "stop").stdout == "Not running\n"
