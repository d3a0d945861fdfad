#!/usr/bin/python3
"""Values that others chose, holding markup, shown by the gateway's pages in
headless Chromium: an SMS account and a relay user provisioned through
/PROVISION, a distribution list and address-book entries made through
/DLists, and submission parameters echoed by the result and error pages.
Every page must show the value as text: no element of the value's markup in
the page, no script of it run.

usage: hostile_values.py <gateway port> <gateway admin password> <chromedriver port>
Exits 0 when every step passed; prints the failed step otherwise.
"""
import base64
import sys
import urllib.parse
import urllib.request

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from browser_pages import Browser, Failed, expect

# Leaves a double- or single-quoted attribute and the element it is in.
MARKUP = "\"'><img src=x onerror=document.title='owned'><u>x</u>"
# A list's name is a file name: no '/'.
LIST = "\"'><img src=x onerror=document.title='owned'><u>x"
# Account names and aliases hold no '='.
NAME = "<u>acme</u>"
ALIAS = "<u>al</u>"
PHONE = "447700900555"


def shows_as_text(b, what):
    """The page shows the value, and nothing of its markup became an element."""
    d = b.driver
    expect(d.title != "owned", f"{what}: a script of the value ran")
    expect(not d.find_elements(By.CSS_SELECTOR, "img[src='x']") and
           not d.find_elements(By.TAG_NAME, "u"),
           f"{what}: the value's markup is part of the page")
    return d.page_source


def list_and_form(b, page, select, name, edit, fields):
    """An administration list shows its one entry, the name and the full name,
    as text; its edit form holds each field's value as it is."""
    shows_as_text(b, page + " list")
    entries = Select(b.driver.find_element(By.NAME, select))
    expect([o.text for o in entries.options] == [name + " - " + MARKUP],
           f"the {page} list shows the name and full name as they are")
    entries.select_by_index(0)
    b.click(b.driver, edit)
    b.page(page)
    shows_as_text(b, page + " form")
    for field, value in fields:
        shown = b.driver.find_element(By.NAME, field).get_attribute("value")
        expect(shown == value, f"the {page} form's {field} holds the value: {shown}")


def get(url, password=None):
    request = urllib.request.Request(url)
    if password:
        token = base64.b64encode(f"admin:{password}".encode()).decode()
        request.add_header("Authorization", "Basic " + token)
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.read().decode("utf-8", "replace")


def query(**fields):
    return urllib.parse.urlencode(fields, quote_via=urllib.parse.quote)


def administration(b, gateway, password):
    for fields in ({"Type": "SMS", "AdminAction": "Add", "Name": NAME, "Password": "pw",
                    "FullName": MARKUP, "EnableWebLogin": "Yes"},
                   {"Type": "MMS", "AdminAction": "Add", "PhoneNumber": PHONE, "Name": ALIAS,
                    "Password": "pw", "FullName": MARKUP}):
        answer = get(gateway + "/PROVISION?" + query(**fields), password)
        expect("OK" in answer.split(), f"provisioned {fields['Type']}: {answer}")

    host = gateway.replace("http://", "")
    b.open(f"http://admin:{password}@{host}/ADMIN", "Gateway administration")
    b.click(b.driver, "AdminSelectOption")
    b.page("SMS accounts")
    list_and_form(b, "SMS account", "DefinedSMSUsers", NAME, "EditSMSUser",
                  (("NewUserName", NAME), ("FullName", MARKUP)))

    b.open(f"http://admin:{password}@{host}/ADMIN", "Gateway administration")
    b.click(b.driver, "AdminOption", "Users")
    b.click(b.driver, "AdminSelectOption")
    b.page("MMS relay users")
    list_and_form(b, "User", "DefinedUsers", PHONE, "EditUser",
                  (("Alias", ALIAS), ("FullName", MARKUP)))


def lists(b, gateway):
    member = "447700900001 - " + MARKUP
    get(gateway + "/DLists?" + query(DListName=LIST, DListAction="Import",
                                     DListImportData=member))
    get(gateway + "/AddrBook?" + query(AddrBookMemberAction="Add", AddrBookMember="447700900002",
                                       AddrBookMemberName=MARKUP))
    b.open(gateway + "/DLists?" + query(DListName=LIST, DListAction="Add"),
           "Distribution list " + LIST)
    shows_as_text(b, "list members page")
    members = [o.text for o in Select(b.driver.find_element(By.NAME, "DListMember")).options]
    expect(members == [member], f"the list shows its member as it is: {members}")
    b.open(gateway + "/DLists", "Distribution lists")
    expect(LIST in b.text(), "the index names the list")
    shows_as_text(b, "list index")
    b.open(gateway + "/AddrBook", "Address book")
    shows_as_text(b, "address book")
    entries = [o.text for o in Select(b.driver.find_element(By.NAME, "AddrBookMember")).options]
    expect("#" + LIST + " [DList]" in entries and "447700900002 - " + MARKUP in entries,
           f"the address book shows the list and the entry as they are: {entries}")


def submission_pages(b, gateway):
    b.open(gateway + "/?" + query(PhoneNumber="447700900001", Text="hi", ContinueURL=MARKUP),
           "Message Submitted")
    shows_as_text(b, "result page")
    b.driver.get(gateway + "/?" + query(PhoneNumber="447700900001", Text="hi", smscRoute=MARKUP))
    shows_as_text(b, "error page")
    expect("document.title" in b.text(), "the error page names the value")


def main():
    gateway_port, password, driver_port = sys.argv[1:4]
    gateway = "http://127.0.0.1:" + gateway_port
    b = Browser(driver_port)
    step = "start"
    try:
        for step, run in (("administration", lambda: administration(b, gateway, password)),
                          ("lists", lambda: lists(b, gateway)),
                          ("submission pages", lambda: submission_pages(b, gateway))):
            run()
            print(f"passed: {step}")
    except (Failed, WebDriverException, OSError) as e:
        print(f"FAILED in {step}: {e}")
        print(f"at {b.driver.current_url}:\n{b.driver.page_source[:3000]}")
        return 1
    finally:
        b.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
