#!/usr/bin/python3
"""Word-level F1 of lirn's document text against reference readers.

PDF files of tests/data/pdf are compared with pdftotext (poppler-utils), DOCX
with LibreOffice's text export (or python3-docx) and XLSX with python3-openpyxl. Words are the white-space
separated tokens after Unicode NFKC folding (so a ligature glyph counts as its
letters), compared as multisets. A reference tool that is not installed skips
its files with a message. Usage: bench/document_f1.py [path/to/lirn] [files...]
"""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "tests", "data", "pdf")
TARGET = 0.97


def words(text):
    return unicodedata.normalize("NFKC", text).split()


def f1(ours, reference):
    a, b = collections.Counter(words(ours)), collections.Counter(words(reference))
    common = sum((a & b).values())
    if common == 0:
        return 1.0 if not a and not b else 0.0
    precision, recall = common / sum(a.values()), common / sum(b.values())
    return 2 * precision * recall / (precision + recall)


def lirn_value(lirn, expression):
    with tempfile.NamedTemporaryFile("w", suffix=".lirn", delete=False) as script:
        script.write("main { return %s }\n" % expression)
    try:
        out = subprocess.run([lirn, "run", "--result", script.name], capture_output=True, text=True, timeout=120)
    finally:
        os.unlink(script.name)
    lines = [line for line in out.stdout.splitlines() if not line.startswith("[lirn]")]
    return json.loads(lines[-1]) if lines else None


def quoted(path):
    return json.dumps(path)


def rows_text(rows):
    """The XLSX reader's rows: dicts keyed by the header row, so the header is the first row's keys."""
    if isinstance(rows, list) and rows and isinstance(rows[0], dict):
        return " ".join(rows[0].keys()) + " " + flatten(rows)
    return flatten(rows)


def flatten(value):
    if isinstance(value, dict):
        return " ".join(flatten(v) for v in value.values())
    if isinstance(value, list):
        return " ".join(flatten(v) for v in value)
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return "" if value is None else str(value)


def pdf_reference(path):
    if not shutil.which("pdftotext"):
        return None, "pdftotext is not installed (poppler-utils)"
    out = subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True, timeout=120)
    return out.stdout.decode("utf-8", "replace"), None


def docx_reference(path):
    """LibreOffice's text export when soffice is installed, else python3-docx's body and tables
    (neither reads headers and footers)."""
    if shutil.which("soffice"):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["soffice", "-env:UserInstallation=file://" + tmp + "/profile", "--headless",
                            "--convert-to", "txt:Text", "--outdir", tmp, path],
                           capture_output=True, timeout=300)
            name = os.path.splitext(os.path.basename(path))[0] + ".txt"
            with open(os.path.join(tmp, name), encoding="utf-8-sig") as f:
                return f.read(), None
    try:
        import docx
    except ImportError:
        return None, "neither soffice nor python3-docx is installed"
    document = docx.Document(path)
    parts = [p.text for p in document.paragraphs]
    for table in document.tables:
        for row in table.rows:
            parts += [cell.text for cell in row.cells]
    return "\n".join(parts), None


def xlsx_reference(path):
    try:
        import openpyxl
    except ImportError:
        return None, "python3-openpyxl is not installed"
    book = openpyxl.load_workbook(path, data_only=True)
    parts = []
    for sheet in book.worksheets:
        for row in sheet.iter_rows(values_only=True):
            parts += [flatten(v) for v in row if v is not None]
    return "\n".join(parts), None


READERS = {
    ".pdf": (pdf_reference, lambda lirn, p: lirn_value(lirn, "pdf->text(%s)" % quoted(p))),
    ".docx": (docx_reference, lambda lirn, p: flatten(lirn_value(lirn, "file->read(%s)" % quoted(p)))),
    ".xlsx": (xlsx_reference, lambda lirn, p: rows_text(lirn_value(lirn, "file->read(%s)" % quoted(p)))),
}


def main(argv):
    lirn = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build", "lirn")
    files = argv[2:] or sorted(os.path.join(CORPUS, f) for f in os.listdir(CORPUS)
                               if os.path.splitext(f)[1] in READERS)
    failed = 0
    print("%-34s %7s %7s  %s" % ("file", "F1", "words", "reference"))
    for path in files:
        reference_of, ours_of = READERS[os.path.splitext(path)[1]]
        reference, why = reference_of(path)
        name = os.path.basename(path)
        if reference is None:
            print("%-34s skipped: %s" % (name, why))
            continue
        ours = ours_of(lirn, path) or ""
        score = f1(ours, reference)
        failed += score < TARGET
        print("%-34s %7.3f %7d  %s" % (name, score, len(words(reference)), "ok" if score >= TARGET else "BELOW"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
