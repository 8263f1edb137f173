#!/usr/bin/env python3
"""Checks docs/commands.md against the public header: every command code of
enum zeip_command has a section that names it, and every record table's
offsets, field sizes and record size are what the C compiler makes of the
header (offsetof, sizeof). Also checks that a table leaves no byte of its
record out.

    commands_doc_test.py SOURCE_DIR C_COMPILER
"""
import os
import re
import subprocess
import sys
import tempfile

src, cc = sys.argv[1], sys.argv[2]
header = open(os.path.join(src, "include/zeip/zeip.h")).read()
doc = open(os.path.join(src, "docs/commands.md")).read()
errors = []

codes = {int(n): name for name, n in re.findall(r"\b(ZEIP_CMD_\w+) = (\d+)", header)}
sections = {int(n): name for n, name in re.findall(r"^## (\d+) (ZEIP_CMD_\w+):", doc, re.M)}
for code, name in sorted(codes.items()):
    if code not in sections:
        errors.append(f"command {code} ({name}) has no section")
    elif sections[code] != name:
        errors.append(f"section {code} names {sections[code]}, the header {name}")
for code in sorted(set(sections) - set(codes)):
    errors.append(f"section {code} is no command of the header")

# Record tables: "Record `struct NAME` (SIZE bytes):" then rows "| off | size | `field` | ...".
tables = []
current = None
for line in doc.splitlines():
    m = re.match(r"Record `struct (zeip_\w+)` \((\d+) bytes\):", line)
    if m:
        current = (m.group(1), int(m.group(2)), [])
        tables.append(current)
        continue
    m = re.match(r"\| (\d+) \| (\d+) \| `(\w+)` \|", line)
    if m and current:
        current[2].append((int(m.group(1)), int(m.group(2)), m.group(3)))
    elif current and line.strip() and not line.startswith("|"):
        current = None
if len(tables) < 40:
    errors.append(f"only {len(tables)} record tables found")

checks = []
for struct, size, rows in tables:
    at = 0
    for off, sz, field in rows:
        if off != at:
            errors.append(f"struct {struct}: field {field} at {off}, but the one before ends at {at}")
        at = off + sz
        checks.append(f'CHECK(offsetof(struct {struct}, {field}) == {off}, "{struct}.{field} offset {off}");')
        checks.append(f'CHECK(sizeof(((struct {struct} *)0)->{field}) == {sz}, "{struct}.{field} size {sz}");')
    if at != size:
        errors.append(f"struct {struct}: the fields end at {at}, the record is said to be {size} bytes")
    checks.append(f'CHECK(sizeof(struct {struct}) == {size}, "{struct} size {size}");')
for code, name in sections.items():
    if name in codes.values():
        checks.append(f'CHECK({name} == {code}, "{name} == {code}");')

program = """#include <stddef.h>
#include <stdio.h>
#include <zeip/zeip.h>
#define CHECK(cond, what) if (!(cond)) { printf("the header disagrees: %s\\n", what); bad = 1; }
int main(void)
{
    int bad = 0;
""" + "\n".join("    " + c for c in checks) + """
    return bad;
}
"""
with tempfile.TemporaryDirectory() as tmp:
    c_file = os.path.join(tmp, "doc_layout.c")
    exe = os.path.join(tmp, "doc_layout")
    open(c_file, "w").write(program)
    r = subprocess.run([cc, "-std=c99", "-I", os.path.join(src, "include"), "-o", exe, c_file],
                       capture_output=True, text=True)
    if r.returncode != 0:
        errors.append("the checks do not compile against the header (a field the header lacks?):\n" + r.stderr)
    else:
        r = subprocess.run([exe], capture_output=True, text=True)
        if r.returncode != 0:
            errors.extend(r.stdout.splitlines())

for e in errors:
    print("commands_doc_test:", e)
print(f"commands_doc_test: {len(sections)} sections, {len(tables)} records, {len(checks)} checks")
sys.exit(1 if errors else 0)
