#!/usr/bin/python3
"""A person at a browser: headless Chromium, driven through chromedriver by Selenium, uses the
running instrument's pages. Chromium trusts only the instrument's own key (its SPKI pinned).

usage: web_browser.py FLOW HTTP_PORT HTTPS_PORT CERT_PEM USER PASSWORD [SCREENSHOT_DIR]
FLOW:
  login    / leads to login.html, the form logs in to home.html, Log out leads back
  pages    home.html's menu leads to the trend, message and signing pages and back; its clock runs;
           after Log out, going back to the page the browser kept leads to login.html
  noscript with scripts off: the login form posted shows a refusal's text, then logs in to
           home.html; Log out leads back to login.html
  live     home.html: prints "value V" of the first live value as shown, reads "expect X" from the
           standard input and waits for the value to show X; then clicks the first alarm's
           Acknowledge button and prints "clicked"; reads "end" before closing
  signing  signing.html: a wrong password shows "Signing error", the right one "Signed"; the
           message list then shows the signature ("title,note")
  trend    trend.html draws samples on the canvas, with a time axis from the page's start to its
           newest sample, the values of the first point's span and each point's newest value;
           Older draws an earlier page. The browser runs in the zone America/New_York, the
           instrument (the test sets it so) at GMT+01:00 with daylight saving from the last Sunday
           of March to the last Sunday of October and with its date format DD/MM/YY, its newest
           page across the start of daylight saving: the times shown are the instrument's, each in
           the offset in force at its own instant
With SCREENSHOT_DIR, the pages are photographed there as FLOW-STEP.png.
Prints what it saw; exit status 0 when the flow went as described, 1 with "failed: why"."""
import base64
import calendar
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_S = 40  # below the test's 60 s bound on a silent child
HISTORY_WAIT_S = 240
BROWSER_ZONE = "America/New_York"
ZONE_OFFSET_S = 3600  # GMT+01:00
SIGNING_TITLE = "Charge 7"
SIGNING_NOTE = "Ofen 2: 80 °C geprüft"


class Failed(Exception):
    pass


def spki_hash(cert_pem):
    """Base64 of the SHA-256 of the certificate's public key (DER), as Chromium pins it."""
    der = subprocess.run(["/usr/bin/openssl", "x509", "-in", cert_pem, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["/usr/bin/openssl", "pkey", "-pubin", "-outform", "der"], input=der, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def browser(profile, cert_pem, scripts=True):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    if not scripts:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    for argument in ("--headless=new", "--no-sandbox", f"--user-data-dir={profile}",
                     f"--ignore-certificate-errors-spki-list={spki_hash(cert_pem)}", "--disable-dev-shm-usage",
                     "--no-first-run", "--window-size=1200,1000"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


class Camera:
    """Photographs the pages into a folder, when one is given."""

    def __init__(self, folder, flow):
        self.folder = folder
        self.flow = flow

    def __call__(self, driver, step):
        if self.folder:
            os.makedirs(self.folder, exist_ok=True)
            path = os.path.join(self.folder, f"{self.flow}-{step}.png")
            driver.save_screenshot(path)
            print("screenshot", path, flush=True)


SHOT = Camera(None, "")


def until(driver, what, check):
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.2).until(lambda d: check(d))
    except TimeoutException:
        raise Failed(f"{what} (at {driver.current_url})") from None


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def log_in(driver, base, user, password):
    driver.get(base + "/login.html")
    until(driver, "the login form", lambda d: d.find_elements(By.ID, "username"))
    driver.find_element(By.ID, "username").send_keys(user)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "submit").click()
    until(driver, "home.html after the login", lambda d: d.current_url == base + "/home.html")
    print("logged in", flush=True)


def log_out(driver, base):
    """The logout button, then home.html asked again: both end on login.html."""
    driver.find_element(By.ID, "logout").click()
    until(driver, "login.html after the logout", lambda d: d.current_url == base + "/login.html")
    # The page itself may come from the browser's cache (a year, as every file): a new address asks.
    driver.get(base + "/home.html?again")
    until(driver, "login.html for home.html once logged out", lambda d: d.current_url == base + "/login.html")
    print("logged out to", driver.current_url)


def flow_login(driver, plain, base, user, password):
    driver.get(plain + "/")
    until(driver, "login.html over HTTPS for /", lambda d: d.current_url == base + "/login.html")
    print("root leads to", driver.current_url)
    driver.find_element(By.ID, "username").send_keys(user)
    driver.find_element(By.ID, "password").send_keys("wrong-one")
    driver.find_element(By.ID, "submit").click()
    until(driver, "the refusal of a wrong password", lambda d: text_of(d, "message") == "Invalid password")
    print("wrong password:", text_of(driver, "message"))
    log_in(driver, base, user, password)
    until(driver, "the user's name on home.html", lambda d: text_of(d, "user") == user)
    print("logged in to", driver.current_url, "as", text_of(driver, "user"))
    SHOT(driver, "home")
    log_out(driver, base)


CLOCK = re.compile(r"(\d\d):(\d\d):(\d\d)$")


def clock_seconds(driver):
    """The home page's clock as seconds of the day, once it shows a time."""
    found = CLOCK.search(text_of(driver, "clock"))
    return int(found[1]) * 3600 + int(found[2]) * 60 + int(found[3]) if found else None


def flow_pages(driver, plain, base, user, password):
    log_in(driver, base, user, password)
    for link, page, mark in (("Trend", "trend.html", "trend"), ("Messages", "messages.html", "messages"),
                             ("Signing", "signing.html", "signing"), ("Home", "home.html", "live")):
        driver.find_element(By.LINK_TEXT, link).click()
        until(driver, f"{page} from the menu's {link}", lambda d: d.current_url == base + "/" + page and
              d.find_elements(By.ID, mark))
        print("menu", link, "leads to", driver.current_url, flush=True)
    first = until(driver, "a time on the clock", clock_seconds)
    # Two later readings: the clock goes on without a reload (the day may turn over meanwhile).
    until(driver, "the clock going on", lambda d: (now := clock_seconds(d)) is not None and (now - first) % 86400 >= 2)
    print("clock ran from", first, "to", clock_seconds(driver), flush=True)
    SHOT(driver, "home")
    driver.find_element(By.ID, "logout").click()
    until(driver, "login.html after the logout", lambda d: d.current_url == base + "/login.html")
    driver.back()  # the home page, as the browser kept it
    until(driver, "login.html for the kept home page", lambda d: d.current_url == base + "/login.html")
    print("the kept home page leads to", driver.current_url, flush=True)
    SHOT(driver, "after-logout")


def flow_noscript(driver, plain, base, user, password):
    driver.get(base + "/login.html")
    until(driver, "the login form", lambda d: d.find_elements(By.ID, "username"))
    if driver.execute_script("return typeof session") != "undefined":
        raise Failed("the page's script ran")
    fill(driver, {"username": user, "password": "wrong-one"})
    driver.find_element(By.ID, "submit").click()
    until(driver, "the refusal's page", lambda d: d.find_elements(By.ID, "message") and
          text_of(d, "message") == "Invalid password")
    print("wrong password:", text_of(driver, "message"), "at", driver.current_url, flush=True)
    SHOT(driver, "refused")
    driver.find_element(By.LINK_TEXT, "Log in").click()
    until(driver, "the login form again", lambda d: d.find_elements(By.ID, "username"))
    # The refusal slows the address's next login: the form is posted once, the answer awaited.
    fill(driver, {"username": user, "password": password})
    driver.find_element(By.ID, "submit").click()
    until(driver, "home.html after the form post", lambda d: d.current_url == base + "/home.html")
    if not any(c["name"] == "session" and re.fullmatch(r"[0-9a-f]{16}", c["value"]) for c in driver.get_cookies()):
        raise Failed(f"no session cookie: {driver.get_cookies()}")
    print("logged in to", driver.current_url, flush=True)
    SHOT(driver, "home")
    log_out(driver, base)


def first_live_text(driver):
    """The first point's value as shown (read in one step: the table is redrawn every second)."""
    return driver.execute_script(
        "const c = document.querySelector('#live tbody tr:first-child td:nth-child(2)');"
        "return c ? c.textContent : null;")


def first_live_value(driver):
    text = first_live_text(driver)
    try:
        return float(text) if text is not None else None
    except ValueError:
        return None


def click_first(driver, selector):
    """Clicks the first element the selector finds; False while there is none, or it was redrawn
    between finding and clicking."""
    try:
        found = driver.find_elements(By.CSS_SELECTOR, selector)
        if found:
            found[0].click()
        return bool(found)
    except StaleElementReferenceException:
        return False


def flow_live(driver, plain, base, user, password):
    log_in(driver, base, user, password)
    until(driver, "a live value", first_live_value)
    print("value", first_live_text(driver), flush=True)
    line = sys.stdin.readline().split()
    if len(line) != 2 or line[0] != "expect":
        raise Failed(f"no 'expect X' on the standard input: {line}")
    wanted = float(line[1])
    until(driver, f"the live value showing {wanted}",
          lambda d: (v := first_live_value(d)) is not None and abs(v - wanted) <= 0.05)
    print("changed", first_live_text(driver), flush=True)
    until(driver, "an alarm's Acknowledge button clicked", lambda d: click_first(d, "#alarms tbody tr button"))
    print("clicked", flush=True)
    sys.stdin.readline()  # the test has checked the alarm over Modbus


def within(driver, seconds, check):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.2).until(check)
    except TimeoutException:
        return None


def fill(driver, fields):
    for name, value in fields.items():
        field = driver.find_element(By.ID, name)
        field.clear()
        field.send_keys(value)


def flow_signing(driver, plain, base, user, password):
    log_in(driver, base, user, password)
    driver.get(base + "/signing.html")
    until(driver, "the signing form", lambda d: d.find_elements(By.ID, "signing"))
    until(driver, "the signer's fields shown", lambda d: d.find_element(By.ID, "su").is_displayed())
    fill(driver, {"su": user, "sp": "wrong-one", "title": SIGNING_TITLE, "note": SIGNING_NOTE})
    driver.find_element(By.ID, "sign").click()
    until(driver, "Signing error for a wrong password", lambda d: text_of(d, "message") == "Signing error")
    print("wrong password:", text_of(driver, "message"))
    fill(driver, {"sp": password})
    driver.find_element(By.ID, "sign").click()
    until(driver, "Signed", lambda d: text_of(d, "message") == "Signed")
    print("right password:", text_of(driver, "message"))
    driver.get(base + "/messages.html")
    wanted = f"{SIGNING_TITLE},{SIGNING_NOTE}"
    listed_at = [0.0]

    def signature_listed(d):
        items = d.execute_script(
            "return Array.from(document.querySelectorAll('#messages li'), (li) => [li.textContent, li.dataset.type]);")
        for text, kind in items or []:
            if wanted in text and kind == "64":
                return text
        # The record may reach the history a moment later (the first flush can take a minute): the
        # list is asked for again, once a second rather than at every look.
        if time.monotonic() - listed_at[0] >= 1.0:
            click_first(d, "#list")
            listed_at[0] = time.monotonic()
        return False

    end = time.monotonic() + HISTORY_WAIT_S
    while not (listed := within(driver, 20, signature_listed)):
        shown = driver.execute_script("return Array.from(document.querySelectorAll('#messages li'), (li) => "
                                      "li.textContent).slice(0, 3);")
        if time.monotonic() > end:
            raise Failed(f"the signature {wanted!r} is not in the message list: {shown}")
        print("not listed yet; the list begins", shown, text_of(driver, "message"), flush=True)
    print("listed:", listed)


def instrument_offset_s(ms):
    """The instrument's offset from UTC at an instant (UTC ms): its zone's, an hour more from the
    last Sunday of March to the last Sunday of October, each change at 00:00 UTC (01:00 standard
    time, 02:00 daylight time)."""
    year = time.gmtime(ms // 1000).tm_year

    def last_sunday(month):
        last = calendar.monthrange(year, month)[1]
        day = last - (calendar.weekday(year, month, last) + 1) % 7
        return calendar.timegm((year, month, day, 0, 0, 0))

    return ZONE_OFFSET_S + (3600 if last_sunday(3) <= ms // 1000 < last_sunday(10) else 0)


def instrument_time(ms, form):
    """An instant (UTC ms) as the instrument shows it."""
    return time.strftime(form, time.gmtime(ms // 1000 + instrument_offset_s(ms)))


def axes_shown(driver, etime):
    """The time axis's labels (HH:MM:SS, the instrument's time) rising to the page's newest sample,
    the page's range in the instrument's date format and time, and the value axis's numbers
    falling from the first point's span high to its low."""
    times, values, spans, legend = driver.execute_script(
        "const texts = (id) => Array.from(document.getElementById(id).children, (e) => e.textContent);"
        "return [texts('times'), texts('values'), trend.spanh.length ? [trend.spanl[0], trend.spanh[0]] : [],"
        " texts('legend')];")
    if len(times) != 5 or not all(re.fullmatch(r"\d\d:\d\d:\d\d", t) for t in times):
        raise Failed(f"time axis {times}")
    # A page spans 100 intervals of 1 s: five labels a quarter of it apart, ending at its newest,
    # each the instrument's time at its own instant.
    stime = etime - 100000
    wanted = [instrument_time(stime + (etime - stime) * t / 4, "%H:%M:%S") for t in range(5)]
    if times != wanted:
        raise Failed(f"time axis {times}, the instrument's times {wanted}")
    shown_range = text_of(driver, "range")
    wanted = instrument_time(etime - 100000, "%d/%m/%y %H:%M:%S") + " - " + instrument_time(etime, "%d/%m/%y %H:%M:%S")
    if shown_range != wanted:
        raise Failed(f"range {shown_range!r}, the instrument's times {wanted!r}")
    numbers = [float(v) for v in values]
    if len(numbers) != 5 or numbers != sorted(numbers, reverse=True) or \
            [numbers[-1], numbers[0]] != [float(spans[0]), float(spans[1])]:
        raise Failed(f"value axis {values} for the span {spans}")
    if not legend or not re.search(r" -?\d+(\.\d+)? \(", legend[0]):
        raise Failed(f"legend {legend}")
    print("time axis", times, "range", shown_range, "values", values, "legend", legend, flush=True)
    return legend


def trend_page(driver):
    """(samples drawn, end time) of the page shown, once one is drawn."""
    samples, etime = driver.execute_script(
        "return [document.getElementById('trend').dataset.samples, document.getElementById('range').dataset.etime];")
    return (int(samples), float(etime)) if samples and etime and int(samples) > 0 else None


def flow_trend(driver, plain, base, user, password):
    zone = driver.execute_script("return Intl.DateTimeFormat().resolvedOptions().timeZone")
    if zone != BROWSER_ZONE:
        raise Failed(f"the browser's zone is {zone}")
    print("browser zone", zone, flush=True)
    log_in(driver, base, user, password)
    driver.get(base + "/trend.html")
    # A history just begun may have nothing written yet, then one page only: Show again until a
    # page and one before it are drawn.
    end = time.monotonic() + HISTORY_WAIT_S
    while True:
        drawn = within(driver, 5, trend_page)
        if drawn:
            samples, newest = drawn
            print("drawn", samples, "samples up to", newest, flush=True)
            axes_shown(driver, newest)
            if instrument_offset_s(newest - 100000) == instrument_offset_s(newest):
                raise Failed(f"the newest page, up to {newest}, does not span a daylight-saving change")
            driver.find_element(By.ID, "older").click()
            older = within(driver, 5, lambda d: (p := trend_page(d)) is not None and p[1] < newest and p)
            if older:
                break
        if time.monotonic() > end:
            raise Failed(f"no page before the latest: {text_of(driver, 'message')!r}")
        print("no page before the latest yet:", text_of(driver, "message"), flush=True)
        driver.execute_script("document.getElementById('trend').dataset.samples = '';")
        driver.find_element(By.ID, "show").click()
    print("older", older[0], "samples up to", older[1])
    axes_shown(driver, older[1])
    SHOT(driver, "older")
    driver.find_element(By.ID, "newer").click()
    until(driver, "the newer page again", lambda d: (p := trend_page(d)) is not None and p[1] == newest)
    print("newer again up to", newest)


FLOWS = {"login": flow_login, "pages": flow_pages, "noscript": flow_noscript, "live": flow_live,
         "signing": flow_signing, "trend": flow_trend}


def main():
    global SHOT
    if len(sys.argv) not in (7, 8) or sys.argv[1] not in FLOWS:
        print(__doc__)
        return 2
    flow, http_port, https_port, cert_pem, user, password = sys.argv[1:7]
    SHOT = Camera(sys.argv[7] if len(sys.argv) == 8 else None, flow)
    plain, base = f"http://127.0.0.1:{http_port}", f"https://127.0.0.1:{https_port}"
    if flow == "trend":
        os.environ["TZ"] = BROWSER_ZONE  # the browser's zone, not the instrument's
    with tempfile.TemporaryDirectory(prefix="quillmere-chromium-") as profile:
        driver = browser(profile, cert_pem, scripts=flow != "noscript")
        print("browser started", flush=True)
        try:
            FLOWS[flow](driver, plain, base, user, password)
        except (Failed, WebDriverException) as e:
            print("failed:", e, flush=True)
            return 1
        finally:
            driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
