"""Renders an exported example workbook to PNG pictures for the README.

Exports examples/keyword-miner.json with its word statistics, prints each sheet to one landscape
page with LibreOffice (headless) and turns the pages into PNGs with pdftoppm:

    docs/example-main-sheet.png       the main sheet
    docs/example-unique-words.png     the "Unique Words" sheet

Needs Debian's libreoffice-calc (or libreoffice-calc-nogui), poppler-utils and fonts-noto-cjk,
and Pillow to trim the page margins.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import openpyxl
from openpyxl.utils import get_column_letter
from PIL import Image, ImageChops

from tarvik.seller_sprite.export.xlsx import export_rows_to_xlsx

ROOT = Path(__file__).resolve().parent.parent
PICTURES = ["example-main-sheet.png", "example-unique-words.png"]
MAX_ROWS = 12  # enough rows to show the styling without shrinking the text unreadably
MAX_COLUMNS = 10  # the main sheet is wide; its first columns show every kind of cell styling


def _trim(path: Path, width: int = 1400) -> None:
    """Crops the white page margins and scales the picture to `width` pixels."""
    image = Image.open(path).convert("RGB")
    background = Image.new("RGB", image.size, (255, 255, 255))
    box = ImageChops.difference(image, background).getbbox()
    if box:
        margin = 12
        image = image.crop((max(box[0] - margin, 0), max(box[1] - margin, 0), box[2] + margin, box[3] + margin))
    if image.width > width:
        image = image.resize((width, round(image.height * width / image.width)), Image.LANCZOS)
    image.save(path, optimize=True)


def main() -> int:
    rows = json.loads((ROOT / "examples" / "keyword-miner.json").read_text(encoding="utf-8"))
    if isinstance(rows, dict):
        data = rows.get("data")
        rows = data.get("items") if isinstance(data, dict) else data
    words = json.loads((ROOT / "examples" / "keyword-miner-words.json").read_text(encoding="utf-8"))
    with tempfile.TemporaryDirectory() as tmp:
        tmpdir = Path(tmp)
        result = export_rows_to_xlsx(
            rows=rows[:MAX_ROWS],
            output_path=tmpdir / "keyword-miner.xlsx",
            scenario="keyword-miner",
            params={"keyword": "蓝牙耳机"},
            high_frequency_rows=words[:MAX_ROWS],
        )
        # A print-ready copy: each sheet on one landscape page, with grid lines.
        workbook = openpyxl.load_workbook(result.path)
        for sheet in workbook.worksheets:
            last_column = get_column_letter(min(sheet.max_column, MAX_COLUMNS))
            sheet.print_area = f"A1:{last_column}{sheet.max_row}"
            sheet.page_setup.orientation = "landscape"
            sheet.page_setup.fitToWidth = 1
            sheet.page_setup.fitToHeight = 1
            sheet.sheet_properties.pageSetUpPr.fitToPage = True
            sheet.print_options.gridLines = True
        printable = tmpdir / "printable.xlsx"
        workbook.save(printable)
        office = shutil.which("libreoffice") or shutil.which("soffice")
        if office is None:
            print("libreoffice is not installed", file=sys.stderr)
            return 2
        subprocess.run(
            [office, "--headless", "--convert-to", "pdf", "--outdir", str(tmpdir), str(printable)],
            check=True,
            capture_output=True,
        )
        subprocess.run(
            ["pdftoppm", "-png", "-r", "200", str(tmpdir / "printable.pdf"), str(tmpdir / "page")], check=True
        )
        pages = sorted(tmpdir.glob("page*.png"))
        if len(pages) < len(PICTURES):
            print(f"expected {len(PICTURES)} pages, got {len(pages)}", file=sys.stderr)
            return 1
        for page, name in zip(pages, PICTURES, strict=False):
            shutil.copyfile(page, ROOT / "docs" / name)
            _trim(ROOT / "docs" / name)
            print(ROOT / "docs" / name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
