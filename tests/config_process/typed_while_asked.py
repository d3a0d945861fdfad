#!/usr/bin/python3
"""Text typed while gorvan's restart question is on its way, in headless Chromium.

Usage: typed_while_asked.py URL PROFILE_DIR DRIVER_PORT PORT

The gateway runs, started by hand: an Apply on the Web page is followed by
the question whether to restart it, which the sheet's timer asks a moment
later and the page fetches once its long poll of /wait tells it that
something new is on top. The page's notices are held back from Apply on
(the answers of /wait wait in the page, as a slow network keeps them) until
PORT is typed into the web port field: so the typing always comes between
Apply's answer and the question, however loaded the machine. PORT is still
in the field once the question is answered No, with Apply enabled; a second
Apply writes it (answered No again), and the sheet closes. Prints "typed:
kept PORT after the question" and "typed: done" at the end; any failure
raises.
"""
import sys

from selenium.webdriver.common.by import By

import sheet_browser

URL, PROFILE, DRIVER_PORT, PORT = sys.argv[1:5]
QUESTION = "do you wish to restart the SMS Gateway service"

driver = sheet_browser.start(PROFILE, DRIVER_PORT, "--window-size=1280,1000")

# Before the page's own script: its fetches go through this, which holds
# the answers of /wait back between holdNotices() and releaseNotices().
HOLD_NOTICES = """
(() => {
  const fetchNow = window.fetch.bind(window);
  let held = null;  // while holding: what releases each answer kept back
  window.holdNotices = () => { held = held || []; };
  window.releaseNotices = () => {
    const kept = held || [];
    held = null;
    kept.forEach((release) => release());
    return kept.length;
  };
  window.fetch = (url, init) => fetchNow(url, init).then((answer) =>
      held && String(url).startsWith('/wait') ?
          new Promise((release) => held.push(() => release(answer))) : answer);
})();
"""
driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOLD_NOTICES})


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


# Waits in the browser for Apply's answer, then selects the web port
# field's text: "sheet", or "box" should the answer be the question itself.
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
    driver.set_script_timeout(60)
    typed = PORT
    # A change, applied: the question follows by itself, and waits in the
    # page until the typing is done.
    live("#f-web_menu").click()
    until(lambda: apply_enabled() and not waiting(), "Apply to be enabled")
    driver.execute_script("holdNotices()")
    live("#apply").click()
    assert driver.execute_async_script(AFTER_APPLY) == "sheet", "Apply answered with the question"
    live("#f-web_port").send_keys(typed)
    assert form_key().startswith("sheet:2"), "the question came before the typing"
    held = driver.execute_script("return releaseNotices()")
    print("typed: %d notices waited for the typing" % held, flush=True)
    answer_question()
    on_top("sheet:2")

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
