#!/usr/bin/python3
"""A person's walk through gorvan's pages in headless Chromium.

Usage: browser_walk.py URL SMSC_PORT SHOTS_DIR PROFILE_DIR GATEWAY_PID DRIVER_PORT

The gateway was started by hand (process GATEWAY_PID): the Service page
shows it running. Each bad number typed into a field (a relay port, a link
port, a TON, a keep-alive interval, the web port, an administrator without a
name) is refused by a message that names the field, and the field has the
focus afterwards. Buttons that act on a list wait for a selection; the lists
have headings. Then an SMPP link is added (OK runs its connection test: one
to a closed port keeps the dialog open, then one against the SMSC on
SMSC_PORT), an SMS user, authentication on the Web page; Apply
asks to restart the gateway, Yes restarts it, and the sheet closes. A
screenshot of every page lands in SHOTS_DIR. Prints "walk: done" at the end;
any failure raises.
"""
import os
import re
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import sheet_browser

URL, SMSC_PORT, SHOTS, PROFILE, GATEWAY_PID, DRIVER_PORT = sys.argv[1:7]
LINK_PASSWORD = "link-secret-77"

driver = sheet_browser.start(PROFILE, DRIVER_PORT, "--window-size=1280,1000")
shot_number = 0


def step(text):
    print("walk:", text, flush=True)


def until(condition, what, seconds=60):
    return sheet_browser.until(driver, condition, what, seconds)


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


def focused():
    """The id of the element that has the keyboard focus."""
    return driver.execute_script("return document.activeElement ? document.activeElement.id : ''")


def refused(press_css, field_id, message, form_key):
    """Pressing press_css is refused with message; afterwards the form
    form_key is back with the focus in the field."""
    click(press_css)
    answer("OK", message)
    on_top(form_key)
    until(lambda: focused() == "f-" + field_id, "the focus in " + field_id + " (it is in %r)" % focused())


def enabled(css):
    return live(css).is_enabled()


def headings(list_id):
    return [h.text for h in driver.find_elements(By.CSS_SELECTOR, "#form #f-%s th" % list_id)]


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

    step("service page: the gateway started by hand runs")
    tab("Service")
    answer("Yes", "No SMSC connections or modems are defined.")
    on_top("sheet:0")
    state = live("#f-gw_state").text
    assert "Running, process %s, not as a service." % GATEWAY_PID in state, state
    assert enabled("#f-gw_stop") and not enabled("#f-gw_start"), "Stop and Start as for a stopped gateway"
    assert not live("#f-gw_service").is_selected()
    shot("service-page-hand-started")

    step("plenko page: a port that is no number is refused")
    tab("PLENKO")
    on_top("sheet:")
    plenko_page = driver.execute_script("return document.getElementById('form').dataset.form")
    type_into("web_port", "abc")
    refused("#apply", "web_port", "HTTP Port Number: Invalid Port Number (0 to 65535)", plenko_page)
    shot("plenko-port-refused")
    type_into("web_port", "80")

    step("plenko users: headings, and Edit waits for a selection")
    tab("PLENKO Users")
    on_top("sheet:")
    assert headings("users") == ["Phone Number", "Alias"], headings("users")
    assert not enabled("#f-edit") and not enabled("#f-delete") and not enabled("#f-stats")
    for title, list_id, names in (("PLENKO VASP", "accounts", ["Account Name", "Description"]),
                                  ("PLENKO Routing", "routes", ["Route Name", "Description"])):
        tab(title)
        on_top("sheet:")
        assert headings(list_id) == names, (title, headings(list_id))
        assert not enabled("#f-edit"), title + ": Edit without a selection"

    step("web page: an edit enables Apply at once, without a request")
    tab("Web")
    on_top("sheet:2")
    before = page_requests()
    entry = live("#f-allowed\\.text")
    entry.send_keys("10.1.*.*")  # an entry waiting for "Add" is no change yet
    entry.send_keys(Keys.CONTROL, "a")
    entry.send_keys(Keys.BACK_SPACE)  # as it was: leaving it sends nothing
    live("#f-web_port").send_keys(Keys.END, "1")
    assert apply_enabled(), "an edit did not enable Apply"
    live("#f-web_port").send_keys(Keys.BACK_SPACE)
    assert page_requests() == before, "the edits waited for the program"
    assert not enabled("#f-allowed\\.remove"), "Remove with nothing to remove"

    step("web page: bad numbers and an administrator without a name are refused")
    web_port = live("#f-web_port").get_attribute("value")
    type_into("web_port", "70000")
    refused("#apply", "web_port", "Port number for web interface: Invalid Port Number (0 to 65535)", "sheet:2")
    shot("web-port-refused")
    type_into("web_port", web_port)
    click("#f-admin_enable")
    idle()
    refused("#apply", "admin_user", "Admin User Name: Field is required", "sheet:2")
    click("#f-admin_enable")
    idle()
    click("#f-web_auth")  # a tick reaches the page at once
    idle()
    assert live("#f-web_auth").is_selected()
    shot("web-page-edited")

    step("smsc page: add an SMPP link; its bad numbers are refused")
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
    type_into("port", "70000")
    refused("#f-ok", "port", "Server Port: Invalid Port Number (1 to 65535)", "dialog:1:SMPP Connection")
    type_into("port", SMSC_PORT)
    type_into("user", "gwlink")
    type_into("password", LINK_PASSWORD)
    type_into("system_type", "walk")
    click("#f-advanced")
    on_top("dialog:2:Advanced Settings")
    type_into("source_ton", "999")
    refused("#f-ok", "source_ton", "Source TON: Enter a number from 0 to 255", "dialog:2:Advanced Settings")
    shot("smpp-ton-refused")
    type_into("source_ton", "1")
    type_into("keep_alive", "abc")
    refused("#f-ok", "keep_alive", "Keep-alive interval: Enter a number from 0 to 86400",
            "dialog:2:Advanced Settings")
    type_into("keep_alive", "30")
    click("#f-ok")
    on_top("dialog:1:SMPP Connection")
    shot("smpp-dialog")
    # No test button: OK tests the connection, and a failed test keeps the
    # dialog open with its link untaken.
    captions = [b.text for b in driver.find_elements(By.CSS_SELECTOR, "#form button")]
    assert not [c for c in captions if "test" in c.lower()], captions
    type_into("port", "1")
    click("#f-ok")
    answer("OK", "Unable to connect to SMPP server at 127.0.0.1:1")
    on_top("dialog:1:SMPP Connection")
    type_into("port", SMSC_PORT)
    click("#f-ok")  # the connection test binds to the SMSC
    answer("OK", "SMPP Connection OK")
    on_top("sheet:1")
    link = "SMPP - 127.0.0.1:" + SMSC_PORT
    rows = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#form #f-list tr")]
    assert rows == [link], rows
    assert LINK_PASSWORD not in driver.page_source, "the SMSC page shows the link's password"
    assert enabled("#f-properties"), "the new link is selected"
    assert apply_enabled()
    shot("smsc-page-with-link")

    step("sms users page: add a user; Edit waits for a selection")
    tab("SMS Users")
    on_top("sheet:3")
    assert not enabled("#f-edit") and not enabled("#f-delete") and not enabled("#f-stats")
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
    assert headings("users") == ["User Name", "Full Name"]
    click("#f-users tbody tr")
    until(lambda: enabled("#f-edit"), "Edit to be enabled by the selection")
    shot("sms-users-page")

    step("apply: the hand-started gateway is asked about and restarted")
    click("#apply")
    on_top("box:")  # asked by the sheet's timer, brought by the long poll
    assert "Configuration changes have been applied, do you wish to restart the SMS Gateway service" in live("#text").text
    shot("restart-question")
    click("button[value=Yes]")
    on_top("sheet:3")
    assert not apply_enabled()
    shot("after-apply-and-restart")

    step("service page: the restarted gateway")
    tab("Service")
    on_top("sheet:0")
    def restarted():
        m = re.search(r"Running, process (\d+), not as a service", live("#f-gw_state").text)
        return m and m.group(1) != GATEWAY_PID
    until(restarted, "the restarted gateway on the Service page")
    print("walk: restarted as", live("#f-gw_state").text, flush=True)
    shot("service-page-restarted")

    step("ok: the sheet closes")
    click("button[value='sheet.ok']")
    until(lambda: "The configuration program has ended." in driver.page_source, "the program's end")
    shot("ended")
    step("done")
finally:
    driver.quit()
