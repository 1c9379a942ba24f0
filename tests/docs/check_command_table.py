#!/usr/bin/env python3
"""docs/commands.md names exactly the words of the controller's command table.

The table is the kCommands array of controller/com_dispatch.cpp; the document's words are the
backticked words in the first cell of its table rows.
"""
import re
import sys


def table_words(source_path):
    text = open(source_path, encoding="utf-8").read()
    m = re.search(r"kCommands\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not m:
        sys.exit("no kCommands table in " + source_path)
    return set(re.findall(r'^\s*\{"([^"]+)",', m.group(1), re.M))


def document_words(doc_path):
    words = set()
    for line in open(doc_path, encoding="utf-8"):
        if not line.startswith("|") or re.match(r"^\|[-\s|:]+\|\s*$", line):
            continue
        first = line.split("|")[1]
        words.update(re.findall(r"`([^`]+)`", first))
    return words


def main():
    table = table_words(sys.argv[1])
    documented = document_words(sys.argv[2])
    missing = sorted(table - documented)
    unknown = sorted(documented - table)
    if missing:
        print("command words missing from docs/commands.md:", " ".join(missing))
    if unknown:
        print("docs/commands.md names words the command table does not have:", " ".join(unknown))
    print("%d words in the command table, %d in the document" % (len(table), len(documented)))
    return 1 if missing or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
