#!/usr/bin/python3
"""gorvan's pages in headless Chromium against another site.

Usage: foreign_site.py URL PROFILE_DIR LINK_NAME DRIVER_PORT

evil.example resolves to 127.0.0.1 in this browser, as a name of another
site does once its owner points it there: opened under that name, with the
key, the pages are refused with a text that says where they answer. Opened
at their own address, the SMSC page lists the link LINK_NAME (written into
the settings by hand, markup and all) as text: no element of its markup is
made and its script does not run. Prints "foreign: done" at the end; any
failure raises.
"""
import sys

from selenium.webdriver.common.by import By

import sheet_browser

URL, PROFILE, LINK_NAME, DRIVER_PORT = sys.argv[1:5]

driver = sheet_browser.start(PROFILE, DRIVER_PORT,
                             "--host-resolver-rules=MAP evil.example 127.0.0.1")


def until(condition, what, seconds=60):
    return sheet_browser.until(driver, condition, what, seconds)


def form_key():
    return driver.execute_script("const f = document.getElementById('form'); return f ? f.dataset.form : ''")


try:
    driver.get(URL.replace("127.0.0.1", "evil.example", 1))
    body = driver.find_element(By.TAG_NAME, "body").text
    assert "the configuration pages answer only at 127.0.0.1:" in body, body
    assert "token" not in driver.page_source, driver.page_source

    driver.get(URL)
    until(lambda: form_key().startswith("sheet:"), "the sheet")
    driver.find_element(By.XPATH, "//form[@id='form']//div[@class='tabs']/button[normalize-space()='SMSC']").click()
    until(lambda: form_key() == "sheet:1", "the SMSC page")
    cells = lambda: [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#form #f-list td")]
    until(lambda: LINK_NAME in cells(), "the link name as text (cells: %r)" % cells())
    assert driver.execute_script("return document.querySelectorAll('img').length") == 0, driver.page_source
    assert driver.title != "owned", "the markup's script ran"
    print("foreign: done", flush=True)
finally:
    driver.quit()
