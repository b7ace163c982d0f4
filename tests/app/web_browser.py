#!/usr/bin/python3
"""A person at a browser: headless Chromium, driven through chromedriver by Selenium, uses the
running instrument's pages. Chromium trusts only the instrument's own key (its SPKI pinned).

usage: web_browser.py FLOW HTTP_PORT HTTPS_PORT CERT_PEM USER PASSWORD
FLOW:
  login    / leads to login.html, the form logs in to home.html, Log out leads back
  live     home.html: prints "value V" of the first live value, reads "expect X" from the
           standard input and waits for the value to show X; then clicks the first alarm's
           Acknowledge button and prints "clicked"; reads "end" before closing
  signing  signing.html: a wrong password shows "Signing error", the right one "Signed"; the
           message list then shows the signature ("title,note")
  trend    trend.html draws samples on the canvas; Older draws an earlier page
Prints what it saw; exit status 0 when the flow went as described, 1 with "failed: why"."""
import base64
import hashlib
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


def browser(profile, cert_pem):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", f"--user-data-dir={profile}",
                     f"--ignore-certificate-errors-spki-list={spki_hash(cert_pem)}", "--disable-dev-shm-usage",
                     "--no-first-run", "--window-size=1200,1000"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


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
    driver.find_element(By.ID, "logout").click()
    until(driver, "login.html after the logout", lambda d: d.current_url == base + "/login.html")
    # The page itself may come from the browser's cache (a year, as every file): a new address asks.
    driver.get(base + "/home.html?again")
    until(driver, "login.html for home.html once logged out", lambda d: d.current_url == base + "/login.html")
    print("logged out to", driver.current_url)


def first_live_value(driver):
    """The first point's value as shown (read in one step: the table is redrawn every second)."""
    text = driver.execute_script(
        "const c = document.querySelector('#live tbody tr:first-child td:nth-child(2)');"
        "return c ? c.textContent : null;")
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
    value = until(driver, "a live value", first_live_value)
    print("value", value, flush=True)
    line = sys.stdin.readline().split()
    if len(line) != 2 or line[0] != "expect":
        raise Failed(f"no 'expect X' on the standard input: {line}")
    wanted = float(line[1])
    until(driver, f"the live value showing {wanted}",
          lambda d: (v := first_live_value(d)) is not None and abs(v - wanted) <= 0.05)
    print("changed", first_live_value(driver), flush=True)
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


def trend_page(driver):
    """(samples drawn, end time) of the page shown, once one is drawn."""
    samples, etime = driver.execute_script(
        "return [document.getElementById('trend').dataset.samples, document.getElementById('range').dataset.etime];")
    return (int(samples), float(etime)) if samples and etime and int(samples) > 0 else None


def flow_trend(driver, plain, base, user, password):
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
    driver.find_element(By.ID, "newer").click()
    until(driver, "the newer page again", lambda d: (p := trend_page(d)) is not None and p[1] == newest)
    print("newer again up to", newest)


FLOWS = {"login": flow_login, "live": flow_live, "signing": flow_signing, "trend": flow_trend}


def main():
    if len(sys.argv) != 7 or sys.argv[1] not in FLOWS:
        print(__doc__)
        return 2
    flow, http_port, https_port, cert_pem, user, password = sys.argv[1:]
    plain, base = f"http://127.0.0.1:{http_port}", f"https://127.0.0.1:{https_port}"
    with tempfile.TemporaryDirectory(prefix="quillmere-chromium-") as profile:
        driver = browser(profile, cert_pem)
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
