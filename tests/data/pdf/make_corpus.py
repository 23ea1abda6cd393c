#!/usr/bin/python3
"""Regenerates the PDF corpus of this folder with the producers Debian offers.

The files are checked in; this records how they were made. Needs ghostscript,
python3-reportlab, python3-cairo, python3-docx, python3-openpyxl and
libreoffice-writer-nogui / libreoffice-calc-nogui, and copies two PDFs that
Debian documentation packages (shared-mime-info, libtasn1-doc) install.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

PARAGRAPH = ("The quick brown fox jumps over the lazy dog while the orchestrator waits for "
             "every agent to report back. It is one of many applications of the runtime, and "
             "the café on the corner serves crème brûlée to naïve visitors.")


def ghostscript():
    # Two standard fonts, an octal escape, Td moves and explicit word gaps.
    ps = r"""%!PS
/Times-Roman findfont 14 scalefont setfont
72 720 moveto (Ghostscript produced this page of text.) show
72 700 moveto (It is the caf\351 of the old town, \050and\051 it serves tea.) show
/Helvetica-Bold findfont 12 scalefont setfont
72 670 moveto (Second font on the same page) show
/Helvetica findfont 11 scalefont setfont
72 650 moveto (Word) show 110 650 moveto (gaps) show 150 650 moveto (come) show 190 650 moveto (from) show 230 650 moveto (moves.) show
72 620 moveto (Column one) show 250 620 moveto (Column two) show 400 620 moveto (Column three) show
72 605 moveto (alpha) show 250 605 moveto (beta) show 400 605 moveto (gamma) show
showpage
/Times-Italic findfont 13 scalefont setfont
72 720 moveto (The second page keeps its own text in order.) show
showpage
"""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.ps")
        with open(src, "w", encoding="latin-1") as f:
            f.write(ps)
        subprocess.run(["ps2pdf", src, os.path.join(HERE, "ghostscript.pdf")], check=True)


def reportlab():
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas
    path = os.path.join(HERE, "reportlab_ascii85.pdf")
    # pageCompression wraps every content stream in ASCII85 around Flate.
    c = canvas.Canvas(path, pagesize=A4, pageCompression=1, invariant=1)
    c.setFont("Helvetica", 12)
    y = 800
    for line in ["ReportLab writes its content streams through ASCII85.",
                 "The café serves crème brûlée (with cream) for everyone.",
                 "Brackets \\ and parentheses ( ) are escaped in strings."]:
        c.drawString(72, y, line)
        y -= 18
    c.setFont("Times-Bold", 14)
    c.drawString(72, y, "A heading in another standard font")
    y -= 24
    c.setFont("Courier", 10)
    for row in [("Name", "Count", "Price"), ("apples", "12", "3.50"), ("pears", "7", "2.25")]:
        for i, cell in enumerate(row):
            c.drawString(72 + i * 120, y, cell)
        y -= 14
    c.showPage()
    c.setFont("Helvetica-Oblique", 12)
    c.drawString(72, 800, "Second page of the ReportLab document.")
    c.save()


def cairo_pdf():
    import cairo
    path = os.path.join(HERE, "cairo_fonts.pdf")
    surface = cairo.PDFSurface(path, 595, 842)
    ctx = cairo.Context(surface)
    y = 72
    for family, slant, weight, text in [
            ("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL, "Cairo subsets every font it uses."),
            ("DejaVu Serif", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL, "Two fonts share glyph codes here."),
            ("DejaVu Sans Mono", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_BOLD, "Mono bold text: 42 items, naïve façade."),
            ("DejaVu Serif", cairo.FONT_SLANT_ITALIC, cairo.FONT_WEIGHT_NORMAL, "Italic serif ends the first page.")]:
        ctx.select_font_face(family, slant, weight)
        ctx.set_font_size(14)
        ctx.move_to(72, y)
        ctx.show_text(text)
        y += 24
    ctx.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    ctx.set_font_size(10)
    for row in [("Region", "Sales", "Growth"), ("North", "1200", "4%"), ("South", "980", "7%")]:
        y += 16
        for i, cell in enumerate(row):
            ctx.move_to(72 + i * 110, y)
            ctx.show_text(cell)
    ctx.show_page()
    ctx.select_font_face("DejaVu Serif", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    ctx.set_font_size(12)
    ctx.move_to(72, 72)
    ctx.show_text("The second page was drawn after a page break.")
    surface.finish()


def office_sources(tmp):
    import docx
    from docx.shared import Pt
    document = docx.Document()
    section = document.sections[0]
    section.header.paragraphs[0].text = "HEADER-ONLY-TEXT for every page"
    section.footer.paragraphs[0].text = "FOOTER-ONLY-TEXT closes the page"
    document.add_heading("Quarterly report of the orchestration team", level=1)
    document.add_paragraph(PARAGRAPH)
    run = document.add_paragraph().add_run("A second font family in a monospaced run of text.")
    run.font.name = "DejaVu Sans Mono"
    run.font.size = Pt(10)
    table = document.add_table(rows=3, cols=3)
    for r, row in enumerate([("Agent", "Tasks", "Status"), ("planner", "14", "done"), ("writer", "9", "waiting")]):
        for c, text in enumerate(row):
            table.cell(r, c).text = text
    document.add_paragraph("Text after the table ends the document.")
    docx_path = os.path.join(HERE, "libreoffice.docx")
    document.save(docx_path)

    import openpyxl
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Sales"
    sheet.append(["Region", "Quarter", "Revenue", "Note"])
    sheet.append(["North", "Q1", 1200.5, "steady growth"])
    sheet.append(["South", "Q2", 980, "new café opened"])
    sheet.append(["East", "Q3", 1500, "record"])
    xlsx_path = os.path.join(HERE, "openpyxl.xlsx")
    book.save(xlsx_path)
    return docx_path


def libreoffice(docx_path, tmp):
    profile = "file://" + os.path.join(tmp, "profile")
    subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
                    "--outdir", tmp, docx_path], check=True, stdout=subprocess.DEVNULL)
    shutil.copy(os.path.join(tmp, "libreoffice.pdf"), os.path.join(HERE, "libreoffice.pdf"))


def debian_docs():
    # The one PDF that Debian's shared-mime-info package ships, and the libtasn1 manual.
    for pattern, name in [("/usr/share/doc/shared-mime-info/*.pdf", "pdftex_shared_mime_info.pdf"),
                          ("/usr/share/doc/libtasn1-doc/libtasn1.pdf", "pdftex_libtasn1.pdf")]:
        shutil.copy(sorted(glob.glob(pattern))[0], os.path.join(HERE, name))


def main():
    ghostscript()
    reportlab()
    cairo_pdf()
    with tempfile.TemporaryDirectory() as tmp:
        libreoffice(office_sources(tmp), tmp)
    debian_docs()
    return 0


if __name__ == "__main__":
    sys.exit(main())
