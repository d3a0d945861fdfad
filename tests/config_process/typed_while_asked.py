#!/usr/bin/python3
"""Text typed while gorvan's restart question is on its way, in headless Chromium.

Usage: typed_while_asked.py URL PROFILE_DIR DRIVER_PORT FIRST_PORT

The gateway runs, started by hand: an Apply on the Web page is followed by
the question whether to restart it, which the sheet's timer asks a moment
later. A port typed into the web port field in that moment (after Apply's
answer, before the question; FIRST_PORT, or one more for each try in which
the question came first) is still in the field once the question is
answered No, with Apply enabled; a second Apply writes it (answered No
again), and the sheet closes. Prints "typed: kept PORT after the question"
and "typed: done" at the end; any failure raises.
"""
import sys

from selenium.common.exceptions import (ElementNotInteractableException, NoSuchElementException,
                                        StaleElementReferenceException)
from selenium.webdriver.common.by import By

import sheet_browser

URL, PROFILE, DRIVER_PORT, FIRST_PORT = sys.argv[1:5]
QUESTION = "do you wish to restart the SMS Gateway service"

driver = sheet_browser.start(PROFILE, DRIVER_PORT, "--window-size=1280,1000")


def until(condition, what, seconds=60):
    return sheet_browser.until(driver, condition, what, seconds)


def form_key():
    return driver.execute_script(
        "const f = document.getElementById('form'); return f ? f.dataset.form : ''")


def waiting():
    return driver.execute_script("return document.body.classList.contains('waiting')")


def on_top(key_prefix):
    until(lambda: form_key().startswith(key_prefix) and not waiting(), "the form " + key_prefix)


def live(css):
    return driver.find_element(By.CSS_SELECTOR, "#form " + css)


def apply_enabled():
    return driver.execute_script("const a = document.getElementById('apply'); return a && !a.disabled")


# Waits in the browser for Apply's answer, so that no round trip to the
# driver passes between it and the typing: "box" when the question came
# first, else "sheet" with the web port field's text selected.
AFTER_APPLY = """
const done = arguments[arguments.length - 1];
const look = () => {
  const form = document.getElementById('form');
  const key = form ? form.dataset.form : '';
  const apply = document.getElementById('apply');
  if (key.startsWith('box:')) return done('box');
  if (key.startsWith('sheet:2') && !document.body.classList.contains('waiting') &&
      !(apply && !apply.disabled)) {
    const field = document.querySelector('#form #f-web_port');
    if (field) {
      field.focus();
      field.select();
    }
    return done('sheet');
  }
  setTimeout(look, 5);
};
look();
"""


def answer_question():
    on_top("box:")
    assert QUESTION in live("#text").text, live("#text").text
    live("button[value=No]").click()


try:
    driver.get(URL)
    on_top("sheet:")
    driver.find_element(By.XPATH, "//form[@id='form']//div[@class='tabs']/button"
                        "[normalize-space()='Web']").click()
    on_top("sheet:2")
    typed_in_time = False
    driver.set_script_timeout(60)
    for attempt in range(20):
        typed = str(int(FIRST_PORT) + attempt)  # none sent before
        # A change, applied: the question follows by itself.
        live("#f-web_menu").click()
        until(lambda: apply_enabled() and not waiting(), "Apply to be enabled")
        live("#apply").click()
        if driver.execute_async_script(AFTER_APPLY) == "sheet":
            try:
                live("#f-web_port").send_keys(typed)
                typed_in_time = not form_key().startswith("box:")
            except (StaleElementReferenceException, ElementNotInteractableException,
                    NoSuchElementException):
                typed_in_time = False  # the question came first (or was being fetched)
        answer_question()
        on_top("sheet:2")
        if typed_in_time:
            break
        print("typed: the question came first, once more", flush=True)
    assert typed_in_time, "the question always came before the typing"

    until(lambda: live("#f-web_port").get_attribute("value") == typed,
          "the typed port in its field (it shows %r)" % live("#f-web_port").get_attribute("value"),
          seconds=10)
    assert apply_enabled(), "Apply is off after the question"
    print("typed: kept", typed, "after the question", flush=True)

    live("#apply").click()
    print("typed: applied again", flush=True)
    answer_question()
    on_top("sheet:2")
    print("typed: answered again", flush=True)

    live("button[value='sheet.ok']").click()

    def ended():
        if "The configuration program has ended." in driver.page_source:
            return True
        if form_key().startswith("box:") and not waiting():
            print("typed: on closing, the box says:", live("#text").text, flush=True)
            buttons = driver.find_elements(By.CSS_SELECTOR, "#form button[value=No]") or \
                driver.find_elements(By.CSS_SELECTOR, "#form button[value=OK]")
            if buttons:
                buttons[0].click()
        return False
    until(ended, "the program's end")
    print("typed: done", flush=True)
finally:
    driver.quit()
