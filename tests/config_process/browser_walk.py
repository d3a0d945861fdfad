#!/usr/bin/python3
"""A person's walk through gorvan's pages in headless Chromium.

Usage: browser_walk.py URL SMSC_PORT SHOTS_DIR PROFILE_DIR

Starts the gateway service from the Service page, adds an SMPP link (its
connection test runs against the SMSC on SMSC_PORT), adds an SMS user,
requires authentication on the Web page, applies, answers the restart
question and closes the sheet. A screenshot of every page lands in
SHOTS_DIR. Prints "walk: done" at the end; any failure raises.
"""
import os
import sys

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

URL, SMSC_PORT, SHOTS, PROFILE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
LINK_PASSWORD = "link-secret-77"

options = Options()
for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--window-size=1280,1000", "--user-data-dir=" + PROFILE):
    options.add_argument(flag)
options.binary_location = "/usr/bin/chromium"
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
shot_number = 0


def step(text):
    print("walk:", text, flush=True)


def until(condition, what, seconds=60):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: condition())
    except TimeoutException:
        raise AssertionError("waited in vain for " + what + "; page:\n" + driver.page_source)


def idle():
    """No request of the page's script is on its way."""
    until(lambda: not driver.execute_script("return document.body.classList.contains('waiting')"),
          "the page to settle")


def on_top(key_prefix):
    """Waits for the form on top (its data-form key) to begin with key_prefix."""
    until(lambda: driver.execute_script(
        "const f = document.getElementById('form'); return f ? f.dataset.form : ''").startswith(key_prefix)
        and not driver.execute_script("return document.body.classList.contains('waiting')"),
        "the form " + key_prefix)


def shot(name):
    global shot_number
    idle()
    shot_number += 1
    driver.save_screenshot(os.path.join(SHOTS, "%02d-%s.png" % (shot_number, name)))


def live(css):
    return driver.find_element(By.CSS_SELECTOR, "#form " + css)


def click(css):
    live(css).click()


def tab(title):
    driver.find_element(By.XPATH, "//form[@id='form']//div[@class='tabs']/button[normalize-space()='%s']"
                        % title).click()


def answer(button, text):
    on_top("box:")
    message = live("#text").text
    assert text in message, "expected %r, the box says %r" % (text, message)
    click("button[value=%s]" % button)


def type_into(field_id, text):
    # Leaving the last field sends its text, and the answer renews the page:
    # the field is looked up again once the page has settled.
    live("#f-" + field_id).click()
    idle()
    field = live("#f-" + field_id)
    field.send_keys(Keys.CONTROL, "a")  # a modifier holds to the end of one call
    field.send_keys(Keys.BACK_SPACE, text)


def apply_enabled():
    return driver.execute_script("const a = document.getElementById('apply'); return a && !a.disabled")


def page_requests():
    """Requests for the page itself that have completed (not the long poll)."""
    return driver.execute_script(
        "return performance.getEntriesByType('resource').filter(e => new URL(e.name).pathname === '/').length")


try:
    step("open")
    driver.get(URL)
    on_top("sheet:1")  # no link yet: the sheet opens on the SMSC page
    assert "No SMSC connections are currently defined." in driver.page_source
    shot("smsc-page-empty")

    step("web page: an edit enables Apply at once, without a request")
    tab("Web")
    answer("Yes", "No SMSC connections or modems are defined.")
    on_top("sheet:2")
    assert not apply_enabled(), "Apply is enabled before any edit"
    before = page_requests()
    entry = live("#f-allowed\\.text")
    entry.send_keys("10.1.*.*")  # an entry waiting for "Add" is no change yet
    assert not apply_enabled(), "typing an entry that waits for Add enabled Apply"
    entry.send_keys(Keys.CONTROL, "a")
    entry.send_keys(Keys.BACK_SPACE)  # as it was: leaving it sends nothing
    live("#f-web_port").send_keys(Keys.END, "1")
    assert apply_enabled(), "an edit did not enable Apply"
    live("#f-web_port").send_keys(Keys.BACK_SPACE)
    assert page_requests() == before, "the edits waited for the program"
    click("#f-web_auth")  # a tick reaches the page at once
    idle()
    assert live("#f-web_auth").is_selected()
    shot("web-page-edited")

    step("service page: run the gateway as a service")
    tab("Service")
    on_top("sheet:0")
    shot("service-page-stopped")
    click("#f-gw_service")
    # The Web page has unsaved changes: asked first, kept for the apply below.
    on_top("box:")
    shot("save-question")
    answer("No", "Save configuration changes?")
    # The page's timer follows the service; the long poll brings it here.
    until(lambda: live("#f-gw_stop").is_enabled(), "the gateway service to run")
    shot("service-page-running")

    step("smsc page: add an SMPP link")
    tab("SMSC")
    on_top("sheet:1")
    click("#f-add")
    on_top("dialog:1:SMSC Connection Type")
    click("input[name='v.type'][value='1']")  # SMPP over TCP/IP
    idle()
    shot("smsc-connection-type")
    click("#f-ok")
    on_top("dialog:1:SMPP Connection")
    type_into("host", "127.0.0.1")
    type_into("port", SMSC_PORT)
    type_into("user", "gwlink")
    type_into("password", LINK_PASSWORD)
    type_into("system_type", "walk")
    shot("smpp-dialog")
    click("#f-ok")  # the connection test binds to the SMSC
    answer("OK", "SMPP Connection OK")
    on_top("sheet:1")
    link = "SMPP - 127.0.0.1:" + SMSC_PORT
    rows = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#form #f-list tr")]
    assert rows == [link], rows
    assert LINK_PASSWORD not in driver.page_source, "the SMSC page shows the link's password"
    assert apply_enabled()
    shot("smsc-page-with-link")

    step("sms users page: add a user")
    tab("SMS Users")
    on_top("sheet:3")
    click("#f-add")
    on_top("dialog:1:Edit User")
    type_into("name", "walker")
    type_into("password", "walk-pass")
    type_into("full_name", "Browser Walker")
    shot("edit-user-dialog")
    click("#f-ok")
    on_top("sheet:3")
    rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")]
            for r in driver.find_elements(By.CSS_SELECTOR, "#form #f-users tbody tr")]
    assert rows == [["walker", "Browser Walker"]], rows
    assert [h.text for h in driver.find_elements(By.CSS_SELECTOR, "#form #f-users th")] == ["User Name", "Full Name"]
    shot("sms-users-page")

    step("apply: the restart question comes by itself")
    click("#apply")
    on_top("box:")  # asked by the SMSC page's timer, brought by the long poll
    assert "Configuration changes have been applied, do you wish to restart the service" in live("#text").text
    shot("restart-question")
    click("button[value=Yes]")
    on_top("sheet:3")
    assert not apply_enabled()
    shot("after-apply-and-restart")

    step("ok: the sheet closes")
    click("button[value='sheet.ok']")
    until(lambda: "The configuration program has ended." in driver.page_source, "the program's end")
    shot("ended")
    step("done")
finally:
    driver.quit()
