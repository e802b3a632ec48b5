"""The explorer page in headless Chromium: a user, an explanation, similar items."""

from __future__ import annotations

import io
import os

import pytest

pytest.importorskip("fastapi")
pytest.importorskip("uvicorn")

from tests.serving import running, saved_model

pytestmark = [pytest.mark.server, pytest.mark.browser]

CHROMIUM = os.environ.get("ORVANE_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("ORVANE_CHROMEDRIVER", "/usr/bin/chromedriver")


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
    for program in (CHROMIUM, CHROMEDRIVER):
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            pytest.skip(
                f"{program} is missing: install Debian's chromium and chromium-driver "
                "(make browser, as root)"
            )
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(flag)
    options.add_argument("--window-size=1280,900")
    # The browser is not ours to instrument: no sanitizer runtime preloaded into it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    service = webdriver.ChromeService(CHROMEDRIVER, env=env)
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


def wait_for(driver, css, count=1):
    """The elements matching ``css`` once there are at least ``count`` of them."""
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, 20).until(lambda d: len(d.find_elements("css selector", css)) >= count)
    return driver.find_elements("css selector", css)


def not_blank(png: bytes) -> float:
    """The share of pixels that differ from the most common colour of a screenshot."""
    from PIL import Image

    image = Image.open(io.BytesIO(png)).convert("RGB")
    colours = image.getcolors(maxcolors=1 << 24)
    return 1.0 - max(count for count, _ in colours) / (image.width * image.height)


def test_click_through_a_user_an_explanation_and_similar_items(browser, tmp_path):
    path = tmp_path / "model.npz"
    saved_model(path)
    with running(path, watch_interval=None) as client:
        browser.get(f"http://127.0.0.1:{client.port}/")
        wait_for(browser, "#user-list li[data-item='u0']")[0].click()
        recommendations = wait_for(browser, "#recommendations li[data-item]", 5)
        history = wait_for(browser, "#history li[data-item]")
        assert len(history) == client.get("/history?user=u0")[1]["count"]
        first = recommendations[0]
        assert (
            first.get_attribute("data-item")
            == client.get("/recommend?user=u0&n=1")[1]["items"][0]["item"]
        )
        shots = {"user": browser.get_screenshot_as_png()}

        first.click()  # explains it, and shows its similar items
        bars = wait_for(browser, "#explain .row", 3)
        assert "user bias" in bars[0].text
        assert browser.find_element("id", "explain-title").text.startswith("Item number")
        shots["explanation"] = browser.get_screenshot_as_png()

        similar = wait_for(browser, "#similar li[data-item]", 5)
        similar[0].click()
        wait_for(browser, "#similar li[data-item]", 5)
        assert browser.find_element("id", "similar-title").text.startswith("to Item number")
        shots["similar items"] = browser.get_screenshot_as_png()

        # Cold start: a new item from two features, scored for the user.
        wait_for(browser, "#feature-list li[data-item]", 2)
        for li in browser.find_elements("css selector", "#feature-list li[data-item]")[:2]:
            li.click()
        browser.find_element("id", "score-new-item").click()
        wait_for(browser, "#new-item .row", 3)
        assert browser.find_element("id", "messages").get_attribute("class") != "error"

        for what, png in shots.items():
            assert not_blank(png) > 0.05, f"the screenshot of the {what} view is blank"
        target = os.environ.get("ORVANE_EXPLORER_SCREENSHOT")
        if target:  # how docs/_static/explorer.png is made
            browser.find_elements("css selector", "#recommendations li[data-item]")[0].click()
            wait_for(browser, "#explain .row", 3)
            with open(target, "wb") as fh:
                fh.write(browser.get_screenshot_as_png())
