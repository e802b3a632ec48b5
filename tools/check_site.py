"""Check the built documentation site (make docs-check).

- every internal link (href) and image (src) of every HTML page leads to a
  file of the site, and every #fragment to an id of the page it names;
- every public name of the package has its API page
  (docs/_ext/apipages.py: the names of the public modules' ``__all__``);
- with ``--screenshot FILE``, the home page opens in headless Chromium and is
  saved as a PNG (the check fails if Chromium fails or writes nothing).

    python tools/check_site.py docs/_build/html [--screenshot docs/_build/screenshot.png]
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

ROOT = Path(__file__).resolve().parent.parent


class _Page(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()
        self.refs: list[tuple[str, str]] = []  # (tag, url)

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        found = dict(attrs)
        for key in ("id", "name"):
            if found.get(key) and (key == "id" or tag == "a"):
                self.ids.add(str(found[key]))
        if tag == "a" and found.get("href"):
            self.refs.append((tag, str(found["href"])))
        elif tag in ("img", "script") and found.get("src"):
            self.refs.append((tag, str(found["src"])))
        elif tag == "link" and found.get("href") and found.get("rel") in ("stylesheet", "icon"):
            self.refs.append((tag, str(found["href"])))


def _parse(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8", errors="replace"))
    return page


def broken_references(site: Path) -> list[str]:
    """Every internal link, fragment or image of the site that leads nowhere."""
    # The pages of the site (not the theme's templates copied to _static).
    pages = {
        p: _parse(p)
        for p in sorted(site.rglob("*.html"))
        if p.relative_to(site).parts[0] not in ("_static", "_sources", "_images")
    }
    problems = []
    for path, page in pages.items():
        for tag, url in page.refs:
            parts = urlsplit(url)
            if parts.scheme or parts.netloc or url.startswith(("mailto:", "javascript:")):
                continue  # external: not checked (the build runs offline)
            target = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            if target.is_dir():
                target = target / "index.html"
            where = f"{path.relative_to(site)}: {tag} {url}"
            if not target.is_file():
                problems.append(f"{where}: no file {target}")
            elif parts.fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else _parse(target).ids
                if unquote(parts.fragment) not in ids:
                    problems.append(f"{where}: no #{parts.fragment} in {target.name}")
    return problems


def missing_api_pages(site: Path) -> list[str]:
    sys.path.insert(0, str(ROOT / "docs" / "_ext"))
    import apipages

    return [
        f"{name}: no page {page}.html"
        for name, page in apipages.pages().items()
        if not (site / "api" / "generated" / f"{page}.html").is_file()
    ]


def screenshot(site: Path, out: Path) -> None:
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        raise SystemExit("error: no chromium on PATH (make docs-browser installs it)")
    out.unlink(missing_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run(
            [
                browser,
                "--headless",
                "--no-sandbox",  # CI runs as root
                "--disable-gpu",
                "--hide-scrollbars",
                f"--user-data-dir={profile}",
                "--window-size=1280,900",
                f"--screenshot={out}",
                (site / "index.html").resolve().as_uri(),
            ],
            check=True,
            capture_output=True,
            timeout=120,
        )
    if not out.is_file() or out.read_bytes()[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"error: Chromium wrote no screenshot to {out}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("site", type=Path)
    ap.add_argument("--screenshot", type=Path)
    args = ap.parse_args()
    if not (args.site / "index.html").is_file():
        raise SystemExit(f"error: no site at {args.site} (make docs builds it)")
    problems = broken_references(args.site) + missing_api_pages(args.site)
    for problem in problems:
        print(problem)
    if problems:
        raise SystemExit(f"error: {len(problems)} broken references or missing pages")
    print(f"{sum(1 for _ in args.site.rglob('*.html'))} pages: links, images and API pages found")
    if args.screenshot:
        screenshot(args.site, args.screenshot)
        print(f"screenshot of the home page: {args.screenshot}")


if __name__ == "__main__":
    main()
