"""Command line, start-up, configuration errors and log format of the real binary."""

import pytest

from conftest import LINE_RE


@pytest.mark.parametrize("word", ["version", "v"])
def test_version_prints_only_the_version_without_configuration(tmp_path, word):
    from conftest import Agent
    a = Agent(str(tmp_path), "x")
    result = a.run(word, "extra", "--flag")
    assert result.returncode == 0
    assert result.stdout == b"1.0.18\n"
    assert result.stderr == b""


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["foo", "-h"]])
def test_help_flag_prints_help_and_exits_zero(tmp_path, args):
    from conftest import Agent
    a = Agent(str(tmp_path), "x")
    result = a.run(*args)
    assert result.returncode == 0
    assert b"Quorvel Agent" in result.stdout
    assert b"Starts the agent" in result.stdout and b"Returns the current version" in result.stdout
    assert result.stderr == b""


@pytest.mark.parametrize("args", [[], ["start"], ["s", "more"], ["-v"], ["--version"], ["help"], ["Start"]])
def test_other_words_start_the_agent(tmp_path, args):
    # Without a configuration file, starting shows itself as the configuration error.
    from conftest import Agent
    a = Agent(str(tmp_path), "x")
    result = a.run(*args)
    assert result.returncode == 1
    assert result.stdout == b""


@pytest.mark.parametrize("content", [None, "agent_id: [unclosed\n", "a: 1\n---\nb: 2\n", b"agent_id: \xff\n", "dir"])
def test_unloadable_configuration_gives_exactly_one_fatal_line(tmp_path, content):
    from conftest import Agent
    a = Agent(str(tmp_path), "x")
    if content == "dir":
        import os
        os.makedirs(a.config_path)
    elif content is not None:
        with open(a.config_path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
    result = a.run("start")
    assert result.returncode == 1
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    m = LINE_RE.match(lines[0])
    assert m, lines[0]
    assert m.group(1) == "ERROR"
    assert m.group(2) == "Error: QRV-E10007 - The configuration YAML file is malformed or missing."


def test_error_level_hides_info_lines_but_not_fatal_ones(tmp_path):
    from conftest import Agent
    a = Agent(str(tmp_path), "x")
    a.write_config("agent_secret: s\n")  # no agent_id: the first authentication ends the process
    a.start("start", env={"LOG_FILTER_LEVEL": "error"})
    a.proc.wait(timeout=60)
    assert a.proc.returncode == 1
    lines = a.log_text().splitlines()
    assert all(" INFO: " not in line for line in lines), lines
    assert any(
        line.endswith("ERROR: Error: QRV-E10008 - The configuration YAML file is missing the agent ID key.")
        for line in lines), lines


def test_started_agent_logs_in_the_line_format(agent):
    agent.start("start")
    agent.wait_for_line("Agent version 1.0.18")
    for raw in agent.log_text().splitlines():
        assert LINE_RE.match(raw), raw
    first = agent.lines()[0]
    assert first == ("INFO", "Parameter 'c2c_reconnect_time' set to 4 seconds")
