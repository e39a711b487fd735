#!/usr/bin/python3
"""Makes the window's "Quorvel Sans" fonts from TeX Gyre Heros (GUST Font
License, which asks a changed font to carry another name) into the given
resource folder. Leaves fonts that are already there alone."""
import os
import sys

SOURCE_DIR = "/usr/share/texmf/fonts/opentype/public/tex-gyre"
FAMILY = "Quorvel Sans"
STYLES = {"Regular": "texgyreheros-regular.otf", "Bold": "texgyreheros-bold.otf"}


def main(target):
    try:
        from fontTools.ttLib import TTFont
    except ImportError:
        print("fontTools missing: no window fonts made", file=sys.stderr)
        return 1
    for style, source_name in STYLES.items():
        out = os.path.join(target, f"QuorvelSans-{style}.otf")
        if os.path.exists(out):
            continue
        source = os.path.join(SOURCE_DIR, source_name)
        if not os.path.exists(source):
            print(f"{source} missing: no window fonts made", file=sys.stderr)
            return 1
        font = TTFont(source)
        ps_name = f"QuorvelSans-{style}"
        names = {1: FAMILY, 2: style, 3: f"{ps_name};1.0", 4: f"{FAMILY} {style}",
                 6: ps_name, 16: FAMILY, 17: style}
        table = font["name"]
        for record in list(table.names):
            if record.nameID in (1, 2, 3, 4, 6, 16, 17, 21, 22):
                table.removeNames(nameID=record.nameID)
        for name_id, text in names.items():
            table.setName(text, name_id, 3, 1, 0x409)
            table.setName(text, name_id, 1, 0, 0)
        if "CFF " in font:
            cff = font["CFF "].cff
            cff.fontNames = [ps_name]
            top = cff.topDictIndex[0]
            top.FamilyName = FAMILY
            top.FullName = f"{FAMILY} {style}"
        font.save(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
