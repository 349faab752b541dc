"""Answers the text-language benchmark's items with Debian's python3-langdetect, its profiles
loaded once and the seed fixed, so two runs give the same answers.

    /usr/bin/python3 langdetect-peer.py <items file>

Output as npm-peers.mjs writes it: a "languages" line with the codes it can answer, then one
line per item with the code answered (empty for none) and "1"/"0": whether its best probability
is at least 0.9, the library's own idea of a sure answer."""
import os
import sys

from langdetect import DetectorFactory, detect_langs
from langdetect.detector_factory import PROFILES_DIRECTORY
from langdetect.lang_detect_exception import LangDetectException

RENAMED = {"no": "nb", "zh-cn": "zh", "zh-tw": "zh", "iw": "he", "tl": "tl"}
SURE = 0.9


def ours(code):
    return RENAMED.get(code, code)


def main():
    DetectorFactory.seed = 0
    languages = sorted({ours(name) for name in os.listdir(PROFILES_DIRECTORY)})
    out = ["languages\t" + ",".join(languages)]
    with open(sys.argv[1], encoding="utf-8") as items:
        for line in items.read().split("\n")[:-1]:
            try:
                best = detect_langs(line)[0]
                out.append(f"{ours(best.lang)}\t{'1' if best.prob >= SURE else '0'}")
            except LangDetectException:
                out.append("\t0")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
