"""The README's messages table as a user reads it: every quoted text of a
row's first column is a message, "..." standing for any text and a lone n,
m or N for a number. A line of the programs is explained when one of those
texts matches it whole."""
import re

MESSAGES_HEADING = "## Messages and what to do"
LIBRARY_LINE = re.compile(r"\[tarvo_(WARN|ERROR)\] (.*)")
ANSI_COLOUR = re.compile(r"\x1b\[[0-9;]*m")
QUOTED = re.compile(r'"([^"]+)"')


def message_pattern(text):
    pieces = []
    for piece in text.split("..."):
        pieces.append(re.sub(r"\b[nmN]\b", r"\\d+", re.escape(piece)))
    return re.compile(".*".join(pieces))


def table_patterns(readme_path):
    with open(readme_path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    start = lines.index(MESSAGES_HEADING)
    patterns = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.startswith("| ") and not line.startswith("| message |"):
            first = line[2:].split(" | ")[0]
            patterns.extend(message_pattern(text) for text in QUOTED.findall(first))
    return patterns


def library_warnings_and_errors(output):
    """The texts of the library's WARN and ERROR lines in a program's
    standard output, colour removed."""
    texts = []
    for line in ANSI_COLOUR.sub("", output).splitlines():
        match = LIBRARY_LINE.fullmatch(line)
        if match:
            texts.append(match.group(2))
    return texts


def unexplained(readme_path, texts):
    """The texts that no message of the table matches, each once, in order."""
    patterns = table_patterns(readme_path)
    missing = []
    for text in texts:
        if text not in missing and not any(p.fullmatch(text) for p in patterns):
            missing.append(text)
    return missing
