"""The benchmark's corpora, made from fixed seeds: the same bytes on every machine and every run.

- presentation: a published presentation, about 3,000 files in about 60 nested folders, 300-400 MB:
  two thirds small compressible text files (HTML, JavaScript, CSS, XML, JSON; 1-50 KB), a third
  incompressible image-like files (50-800 KB) and a few media files (5-40 MB), with execonfig.xml
  at the root;
- bigtext: one 200 MB compressible text file;
- tiny: 20,000 files of 0-2 KB.
The text is made of words drawn from a Zipf-distributed vocabulary inside the markup of web pages,
scripts and style sheets, so that deflate finds what it finds in real pages, not one repeated line.
Every file and folder gets the same fixed time, so Info-ZIP's archives of them (made with -X) are
the same bytes too. The quick scale makes each corpus about a tenth of its size, for trying the
runner.

Each corpus folder is made once and reused while its stamp file matches this generator's version
and scale; archives beside it are <name>-6.zip (zip -6) and <name>-0.zip (zip -0).
"""
import math
import os
import random
import shutil
import subprocess

VERSION = 1
FIXED_TIME = 1714564800  # 2024-05-01 12:00:00 UTC

COMMON_WORDS = (
    "the of and to a in is it you that he was for on are with as his they be at one have this from "
    "or had by word but what some we can out other were all there when up use your how said an each "
    "she which do their time if will way about many then them write would like so these her long make "
    "thing see him two has look more day could go come did number sound no most people my over know "
    "water than call first who may down side been now find any new work part take get place made live "
    "where after back little only round man year came show every good me give our under name very "
    "through just form sentence great think say help low line differ turn cause much mean before move "
    "right boy old too same tell does set three want air well also play small end put home read hand "
    "port large spell add even land here must big high such follow act why ask men change went light"
).split()

CSS_PROPERTIES = (
    "color background background-color margin margin-top margin-left padding padding-bottom border "
    "border-radius display position top left width height max-width min-height font-size font-family "
    "font-weight line-height text-align overflow opacity z-index transform transition cursor "
    "box-shadow flex justify-content align-items visibility white-space"
).split()
CSS_VALUES = (
    "0 auto 1px 2px 4px 8px 12px 16px 24px 100% 50% none block inline-block flex absolute relative "
    "hidden visible center left right bold normal pointer #fff #000 #333 #e5e5e5 #1a73e8 rgba(0,0,0,.5) "
    "1.4 1.5 solid inherit ease-in-out 0.3s translate(-50%,-50%) nowrap"
).split()
HTML_TAGS = ["div", "p", "span", "section", "li", "a", "h2", "h3", "em", "strong", "button", "label"]
JS_KEYWORDS = ["var", "let", "const", "if", "return", "function", "this", "new", "else", "for", "typeof"]


class Words:
    """Words in Zipf's proportions, drawn in batches for speed."""

    def __init__(self, rng, vocabulary_size=6000):
        syllables = [c + v for c in "bcdfghjklmnprstvwz" for v in ("a", "e", "i", "o", "u", "ai", "ou")]
        vocabulary = list(COMMON_WORDS)
        seen = set(vocabulary)
        while len(vocabulary) < vocabulary_size:
            word = "".join(rng.choice(syllables) for _ in range(rng.choice((1, 2, 2, 2, 3, 3, 4))))
            if rng.random() < 0.3:
                word += rng.choice(("s", "ed", "ing", "er", "ly", "tion"))
            if word not in seen:
                seen.add(word)
                vocabulary.append(word)
        self.vocabulary = vocabulary
        total, self.cumulative = 0.0, []
        for rank in range(1, len(vocabulary) + 1):
            total += 1.0 / rank ** 1.07
            self.cumulative.append(total)
        self.rng = rng
        self.batch, self.at = [], 0

    def next(self):
        if self.at == len(self.batch):
            self.batch = self.rng.choices(self.vocabulary, cum_weights=self.cumulative, k=65536)
            self.at = 0
        self.at += 1
        return self.batch[self.at - 1]

    def some(self, count):
        return [self.next() for _ in range(count)]

    def sentence(self, low=4, high=18):
        words = self.some(self.rng.randint(low, high))
        words[0] = words[0].capitalize()
        return " ".join(words) + self.rng.choice((".", ".", ".", "?", "!", ","))

    def identifier(self, parts=2):
        words = self.some(parts)
        return words[0] + "".join(w.capitalize() for w in words[1:])

    def css_class(self):
        return "-".join(self.some(self.rng.randint(1, 3)))


def html_page(w, rng, size):
    out = [
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n",
        f"<title>{w.sentence(2, 6)}</title>\n",
        f"<link rel=\"stylesheet\" href=\"../css/{w.css_class()}.css\">\n",
        f"<script src=\"../js/{w.identifier()}.js\"></script>\n</head>\n<body class=\"{w.css_class()}\">\n",
    ]
    length = sum(map(len, out))
    depth = 1
    while length < size:
        indent = "  " * depth
        r = rng.random()
        if r < 0.15 and depth < 6:
            piece = f"{indent}<div class=\"{w.css_class()}\" id=\"{w.identifier()}{rng.randint(1, 99)}\">\n"
            depth += 1
        elif r < 0.27 and depth > 1:
            depth -= 1
            piece = "  " * depth + "</div>\n"
        elif r < 0.35:
            piece = (f"{indent}<img src=\"../images/{w.css_class()}_{rng.randint(1, 400)}.jpg\" "
                     f"alt=\"{w.sentence(2, 5)}\" width=\"{rng.randint(16, 1024)}\" height=\"{rng.randint(16, 768)}\">\n")
        elif r < 0.45:
            piece = f"{indent}<a href=\"{w.identifier()}.html#{w.css_class()}\">{w.sentence(1, 5)}</a>\n"
        else:
            tag = rng.choice(HTML_TAGS)
            text = " ".join(w.sentence() for _ in range(rng.randint(1, 4)))
            piece = f"{indent}<{tag} class=\"{w.css_class()}\">{text}</{tag}>\n"
        out.append(piece)
        length += len(piece)
    return "".join(out)


def script(w, rng, size):
    out, length = [f"/* {w.sentence()} */\n\"use strict\";\n"], 0
    while length < size:
        name, args = w.identifier(), ", ".join(w.identifier(1) for _ in range(rng.randint(0, 3)))
        lines = [f"function {name}({args}) {{\n"]
        for _ in range(rng.randint(2, 9)):
            r = rng.random()
            a, b = w.identifier(), w.identifier(1)
            if r < 0.3:
                lines.append(f"  {rng.choice(JS_KEYWORDS[:3])} {a} = this.{b} || {rng.randint(0, 500)};\n")
            elif r < 0.5:
                lines.append(f"  if ({a}.{b} > {rng.randint(0, 99)}) {{ {a}.{w.identifier()}(\"{w.sentence(2, 6)}\"); }}\n")
            elif r < 0.7:
                lines.append(f"  for (var i = 0; i < {a}.length; i++) {{ {b}[i] = {a}[i] * {rng.randint(2, 9)}; }}\n")
            elif r < 0.85:
                lines.append(f"  // {w.sentence()}\n")
            else:
                lines.append(f"  {a}.addEventListener(\"{rng.choice(('click', 'load', 'keydown', 'resize'))}\", {b});\n")
        lines.append(f"  return {w.identifier()};\n}}\n\n")
        piece = "".join(lines)
        out.append(piece)
        length += len(piece)
    return "".join(out)


def style_sheet(w, rng, size):
    out, length = [], 0
    while length < size:
        selector = ", ".join("." + w.css_class() + rng.choice(("", "", " > p", ":hover", " .item", " a")) for _ in range(rng.randint(1, 3)))
        body = "".join(f"  {rng.choice(CSS_PROPERTIES)}: {rng.choice(CSS_VALUES)};\n" for _ in range(rng.randint(1, 8)))
        piece = f"{selector} {{\n{body}}}\n"
        out.append(piece)
        length += len(piece)
    return "".join(out)


def slide_data(w, rng, size):
    out, length, slide = ["<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<slides>\n"], 0, 0
    while length < size:
        slide += 1
        items = "".join(
            f"    <text x=\"{rng.randint(0, 1280)}\" y=\"{rng.randint(0, 720)}\" style=\"{w.css_class()}\">{w.sentence()}</text>\n"
            for _ in range(rng.randint(1, 6)))
        piece = (f"  <slide id=\"{slide}\" name=\"{w.identifier()}\" duration=\"{rng.randint(1, 60)}\">\n"
                 f"    <title><![CDATA[{w.sentence(2, 8)}]]></title>\n{items}  </slide>\n")
        out.append(piece)
        length += len(piece)
    return "".join(out)


def json_data(w, rng, size):
    out, length = ["{\n  \"items\": [\n"], 0
    while length < size:
        piece = (f"    {{\"id\": {rng.randint(1, 99999)}, \"name\": \"{w.identifier()}\", "
                 f"\"text\": \"{w.sentence()}\", \"visible\": {rng.choice(('true', 'false'))}, "
                 f"\"ref\": \"{w.css_class()}\"}},\n")
        out.append(piece)
        length += len(piece)
    return "".join(out)


TEXT_KINDS = [(".html", html_page, 4), (".js", script, 3), (".css", style_sheet, 2), (".xml", slide_data, 2),
              (".json", json_data, 1)]


def text_file(w, rng, size):
    extension, make, _ = rng.choices(TEXT_KINDS, weights=[k[2] for k in TEXT_KINDS])[0]
    return extension, make(w, rng, size).encode()[:size]


def image_like(rng, size, extension):
    """Incompressible bytes behind a small header, as a JPEG or PNG is to deflate."""
    header = {".jpg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00",
              ".png": b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR",
              ".mp4": b"\x00\x00\x00\x20ftypisom\x00\x00\x02\x00isomiso2avc1mp41",
              ".mp3": b"ID3\x04\x00\x00\x00\x00\x00\x00"}[extension]
    return header + rng.randbytes(max(0, size - len(header)))


def log_uniform(rng, low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def make_folders(w, rng, count):
    folders = [""]
    fixed = ["media", "images", "css", "js", "js/lib", "data", "data/slides", "fonts"]
    folders += fixed[:count]
    while len(folders) < count + 1:
        parent = rng.choice(folders)
        if parent.count("/") >= 4:
            continue
        name = w.css_class()
        path = f"{parent}/{name}" if parent else name
        if path not in folders:
            folders.append(path)
    return folders


def write_file(root, relative, data):
    path = os.path.join(root, relative)
    with open(path, "wb") as f:
        f.write(data)


def presentation(root, scale):
    rng = random.Random("brisolt-bench-presentation")
    w = Words(random.Random("brisolt-bench-presentation-words"))
    folders = make_folders(w, rng, max(6, round(60 * scale)))
    for folder in folders:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    title = w.sentence(3, 7).rstrip(".?!,")
    write_file(root, "execonfig.xml",
               f"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <title><![CDATA[{title}]]></title>\n"
               f"  <start>index.html</start>\n</config>\n".encode())
    write_file(root, "index.html", html_page(w, rng, 12000).encode())
    files = max(30, round(3000 * scale))
    texts, images = files * 2 // 3, files - files * 2 // 3 - max(1, round(3 * scale))
    names = set()

    def unique(folder, stem, extension):
        name = f"{folder}/{stem}{extension}" if folder else f"{stem}{extension}"
        n = 1
        while name in names:
            n += 1
            name = f"{folder}/{stem}{n}{extension}" if folder else f"{stem}{n}{extension}"
        names.add(name)
        return name

    for _ in range(texts):
        extension, data = text_file(w, rng, log_uniform(rng, 1024, 50 * 1024))
        write_file(root, unique(rng.choice(folders), w.css_class(), extension), data)
    for _ in range(images):
        extension = rng.choice((".jpg", ".jpg", ".png"))
        data = image_like(rng, log_uniform(rng, 50 * 1024, 800 * 1024), extension)
        write_file(root, unique(rng.choice(folders), w.css_class() + "_" + str(rng.randint(1, 400)), extension), data)
    for _ in range(files - texts - images):
        extension = rng.choice((".mp4", ".mp3"))
        data = image_like(rng, rng.randint(5 << 20, 40 << 20), extension)
        write_file(root, unique("media", w.css_class(), extension), data)


def bigtext(root, scale):
    rng = random.Random("brisolt-bench-bigtext")
    w = Words(random.Random("brisolt-bench-bigtext-words"))
    size = round(200 * 1000 * 1000 * scale)
    with open(os.path.join(root, "bundle.html"), "wb") as f:
        written = 0
        while written < size:
            _, make, _ = rng.choice(TEXT_KINDS)
            data = make(w, rng, min(256 * 1024, size - written)).encode()[: size - written]
            f.write(data)
            written += len(data)


def tiny(root, scale):
    rng = random.Random("brisolt-bench-tiny")
    w = Words(random.Random("brisolt-bench-tiny-words"))
    files = round(20000 * scale)
    folders = []
    for a in range(max(2, round(10 * scale))):
        for b in range(4):
            folders.append(f"part{a:02d}/group{b}")
    for folder in folders:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for i in range(files):
        size = 0 if rng.random() < 0.02 else rng.randint(1, 2048)
        if rng.random() < 0.15:
            data, extension = rng.randbytes(size), ".bin"
        else:
            extension, data = text_file(w, rng, size)
        write_file(root, f"{folders[i % len(folders)]}/{w.identifier(1)}{i}{extension}", data)


CORPORA = {"presentation": presentation, "bigtext": bigtext, "tiny": tiny}


def fix_times(root):
    for folder, dirs, files in os.walk(root, topdown=False):
        for name in files:
            os.utime(os.path.join(folder, name), (FIXED_TIME, FIXED_TIME))
        os.utime(folder, (FIXED_TIME, FIXED_TIME))


def tree_size(root):
    files, total = 0, 0
    for folder, _, names in os.walk(root):
        for name in names:
            files += 1
            total += os.path.getsize(os.path.join(folder, name))
    return files, total


def ensure(base, name, scale, log=print):
    """Makes corpus NAME under BASE (folder and both archives) unless it is there already."""
    root = os.path.join(base, name)
    stamp = os.path.join(base, name + ".stamp")
    wanted = f"version={VERSION} scale={scale}\n"
    archives = {level: os.path.join(base, f"{name}-{level}.zip") for level in (6, 0)}
    if os.path.exists(stamp) and open(stamp).read() == wanted and all(map(os.path.exists, archives.values())):
        return root, archives
    log(f"making corpus {name} (scale {scale}) in {root}")
    for path in [root, stamp, *archives.values()]:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    os.makedirs(root)
    CORPORA[name](root, scale)
    fix_times(root)
    for level, archive in archives.items():
        subprocess.run(["zip", "-q", "-r", "-X", f"-{level}", os.path.abspath(archive), "."], cwd=root, check=True)
    files, total = tree_size(root)
    log(f"  {files} files, {total / 1e6:.1f} MB; archives: "
        + ", ".join(f"-{level} {os.path.getsize(a) / 1e6:.1f} MB" for level, a in archives.items()))
    with open(stamp, "w") as f:
        f.write(wanted)
    return root, archives


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Makes the benchmark corpora.")
    parser.add_argument("--base", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "corpus"))
    parser.add_argument("--quick", action="store_true", help="about a tenth of each corpus")
    args = parser.parse_args()
    for corpus in CORPORA:
        ensure(os.path.join(args.base, "quick" if args.quick else "full"), corpus, 0.1 if args.quick else 1.0)
