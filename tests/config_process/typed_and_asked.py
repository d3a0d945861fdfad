#!/usr/bin/python3
"""What a person types into gorvan's fields, and what an apply asks, in
headless Chromium.

Usage: typed_and_asked.py speed URL PROFILE_DIR DRIVER_PORT
       typed_and_asked.py relay_debug URL PROFILE_DIR DRIVER_PORT RELAY_PID

speed: on the SMS Users page a new user's "# Messages/# Seconds:" takes
4294967296 as typed, every digit, and OK refuses it naming the field, the
dialog staying with the text as typed; "0000000001/1", longer than the
account holds but written "1/1", is taken, and Edit shows "1/1".

relay_debug: the gateway and the relay run, started by hand (the relay as
process RELAY_PID). Ticking the relay's debug log on the Debug Logs page and
Apply asks whether to restart the PLENKO service, and Yes restarts it (the
Service page shows another process); no question about the gateway comes
for that change. Ticking the gateway's debug log and Apply then asks about
the gateway (answered No).

Prints "typed: done" at the end; any failure raises.
"""
import re
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import sheet_browser

MODE, URL, PROFILE, DRIVER_PORT = sys.argv[1:5]
RELAY_QUESTION = ("Configuration changes have been applied, do you wish to restart the PLENKO "
                  "service for the changes to take effect?")
GATEWAY_QUESTION = "do you wish to restart the SMS Gateway service"

driver = sheet_browser.start(PROFILE, DRIVER_PORT, "--window-size=1280,1000")


def step(text):
    print("typed:", text, flush=True)


def until(condition, what, seconds=60):
    return sheet_browser.until(driver, condition, what, seconds)


def waiting():
    return driver.execute_script("return document.body.classList.contains('waiting')")


def form_key():
    return driver.execute_script(
        "const f = document.getElementById('form'); return f ? f.dataset.form : ''")


def on_top(key_prefix):
    until(lambda: form_key().startswith(key_prefix) and not waiting(), "the form " + key_prefix)


def live(css):
    return driver.find_element(By.CSS_SELECTOR, "#form " + css)


def tab(title):
    driver.find_element(By.XPATH, "//form[@id='form']//div[@class='tabs']/button"
                        "[normalize-space()='%s']" % title).click()
    until(lambda: ("class=\"active\">%s</button>" % title) in driver.page_source and not waiting(),
          "the page " + title)


def box_text():
    return live("#text").text if form_key().startswith("box:") else ""


def answer(button, text):
    on_top("box:")
    message = box_text()
    assert text in message, "expected %r, the box says %r" % (text, message)
    live("button[value=%s]" % button).click()


def tick(field_id):
    live("#f-" + field_id).click()
    until(lambda: live("#f-" + field_id).is_selected() and not waiting(), field_id + " ticked")


def type_into(field_id, text):
    live("#f-" + field_id).click()
    until(lambda: not waiting(), "the page to settle")
    field = live("#f-" + field_id)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.BACK_SPACE, text)


def value(field_id):
    return live("#f-" + field_id).get_attribute("value")


def apply_enabled():
    return driver.execute_script("const a = document.getElementById('apply'); return a && !a.disabled")


def close_sheet():
    live("button[value='sheet.ok']").click()

    def ended():
        if "The configuration program has ended." in driver.page_source:
            return True
        if form_key().startswith("box:") and not waiting():
            buttons = driver.find_elements(By.CSS_SELECTOR, "#form button[value=No]") or \
                driver.find_elements(By.CSS_SELECTOR, "#form button[value=OK]")
            if buttons:
                buttons[0].click()
        return False
    until(ended, "the program's end")


def speed():
    step("sms users: a speed the account cannot hold")
    driver.get(URL)
    on_top("sheet:")
    tab("SMS Users")
    live("#f-add").click()
    on_top("dialog:1:Edit User")
    type_into("name", "pacer")
    tick("smpp_login")
    tick("speed")
    until(lambda: live("#f-speed_text").is_enabled(), "the speed field to be enabled")
    type_into("speed_text", "4294967296")
    assert value("speed_text") == "4294967296", "the field holds %r" % value("speed_text")
    live("#f-ok").click()
    answer("OK", "# Messages/# Seconds: Enter a number of messages")
    on_top("dialog:1:Edit User")
    assert value("speed_text") == "4294967296", "the field holds %r" % value("speed_text")

    step("sms users: a longer text that fits once written")
    type_into("speed_text", "0000000001/1")
    live("#f-ok").click()
    on_top("sheet:")
    live("#f-users tbody tr").click()
    until(lambda: live("#f-edit").is_enabled(), "Edit to be enabled")
    live("#f-edit").click()
    on_top("dialog:1:Edit User")
    assert value("speed_text") == "1/1", "Edit shows %r" % value("speed_text")
    live("#f-cancel").click()
    on_top("sheet:")
    close_sheet()


def relay_debug(relay_pid):
    driver.get(URL)
    on_top("sheet:")
    step("debug logs: the relay's log ticked and applied")
    tab("Debug Logs")
    assert not live("#f-relay").is_selected()
    tick("relay")
    until(apply_enabled, "Apply to be enabled")
    live("#apply").click()
    answer("Yes", RELAY_QUESTION)
    on_top("sheet:")

    step("service: the relay restarted, nothing asked about the gateway")
    asked = []

    def restarted():
        text = box_text()
        if text:  # a question the change should not bring
            asked.append(text)
            live("button[value=No]").click()
            return False
        if not form_key().startswith("sheet:") or waiting():
            return False
        if "class=\"active\">Service</button>" not in driver.page_source:
            tab("Service")
        found = re.search(r"Running, process (\d+)", live("#f-relay_state").text)
        return found is not None and found.group(1) != relay_pid
    until(restarted, "the restarted relay on the Service page", seconds=120)
    print("typed: relay", live("#f-relay_state").text, flush=True)
    assert not asked, "asked after the relay's debug log: %r" % asked

    step("debug logs: the gateway's log ticked and applied")
    tab("Debug Logs")
    assert live("#f-relay").is_selected()
    tick("gateway")
    until(apply_enabled, "Apply to be enabled")
    live("#apply").click()
    answer("No", GATEWAY_QUESTION)
    on_top("sheet:")
    close_sheet()


try:
    if MODE == "speed":
        speed()
    elif MODE == "relay_debug":
        relay_debug(sys.argv[5])
    else:
        raise AssertionError("unknown mode " + MODE)
    step("done")
finally:
    driver.quit()
