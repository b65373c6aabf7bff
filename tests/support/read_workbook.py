#!/usr/bin/env python3
"""Prints a workbook's sheet names and first sheet's cells as JSON.

The parts are read straight from the zip with the standard library, so that texts come back
as spreadsheet programs show them: openpyxl only strips "x005F_" and leaves the format's other
"_xHHHH_" escapes undecoded. openpyxl still has to open the file, as a second reader would.

Each row is a list of twelve cells; a cell is null when blank, else [type, value] with the
type "s" for text, "n" for a number, "f" for a formula and "b" for a truth value.
"""

import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ElementTree

import openpyxl

COLUMNS = 12
MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
RELATIONSHIPS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
RELATIONSHIP_ID = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id"
ESCAPE_FORM = re.compile("_x([0-9A-Fa-f]{4})_")


def decode_text(text):
    return ESCAPE_FORM.sub(lambda match: chr(int(match.group(1), 16)), text)


def join_text(node):
    return "".join(part.text or "" for part in node.iter(MAIN + "t"))


def read_shared_strings(archive):
    if "xl/sharedStrings.xml" not in archive.namelist():
        return []
    table = ElementTree.fromstring(archive.read("xl/sharedStrings.xml"))
    return [decode_text(join_text(item)) for item in table.findall(MAIN + "si")]


def read_sheets(archive):
    workbook = ElementTree.fromstring(archive.read("xl/workbook.xml"))
    relations = ElementTree.fromstring(archive.read("xl/_rels/workbook.xml.rels"))
    targets = {}
    for item in relations.iter(RELATIONSHIPS + "Relationship"):
        target = item.get("Target")
        targets[item.get("Id")] = target[1:] if target.startswith("/") else "xl/" + target
    sheets = workbook.find(MAIN + "sheets").findall(MAIN + "sheet")
    return [(sheet.get("name"), targets[sheet.get(RELATIONSHIP_ID)]) for sheet in sheets]


def split_reference(reference):
    letters = re.match("[A-Z]+", reference).group(0)
    column = 0
    for letter in letters:
        column = column * 26 + ord(letter) - ord("A") + 1
    return int(reference[len(letters):]) - 1, column - 1


def read_number(text):
    number = float(text)
    return int(number) if number.is_integer() else number


def describe_cell(cell, strings):
    kind = cell.get("t", "n")
    value = cell.find(MAIN + "v")
    if cell.find(MAIN + "f") is not None:
        return ["f", value.text if value is not None else None]
    if kind == "inlineStr":
        return ["s", decode_text(join_text(cell.find(MAIN + "is")))]
    if value is None:
        return None
    if kind == "s":
        return ["s", strings[int(value.text)]]
    if kind == "str":
        return ["s", decode_text(value.text or "")]
    if kind == "b":
        return ["b", value.text == "1"]
    return ["n", read_number(value.text)]


def read_rows(archive, sheet_part, strings):
    sheet = ElementTree.fromstring(archive.read(sheet_part))
    rows = []
    for cell in sheet.iter(MAIN + "c"):
        row, column = split_reference(cell.get("r"))
        while len(rows) <= row:
            rows.append([None] * COLUMNS)
        if column < COLUMNS:
            rows[row][column] = describe_cell(cell, strings)
    return rows


def main():
    openpyxl.load_workbook(sys.argv[1])
    with zipfile.ZipFile(sys.argv[1]) as archive:
        if archive.testzip() is not None:
            raise SystemExit("damaged part " + archive.testzip())
        sheets = read_sheets(archive)
        rows = read_rows(archive, sheets[0][1], read_shared_strings(archive))
    print(json.dumps({"sheets": [name for name, _ in sheets], "rows": rows}))


if __name__ == "__main__":
    main()
