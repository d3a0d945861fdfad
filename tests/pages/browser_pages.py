#!/usr/bin/python3
"""Drives the shipped pages of a running gateway and relay in headless
Chromium, as a user clicks through them: the web menu with a text message and
OTA settings, a distribution list, the gateway's administration of SMS
accounts, the relay's sign-up, user, password and administration pages, and
the login page of the MMS-to-SMS link server.
Every page must load, hold no unfilled @@tag@@, and answer its forms; the
caller checks the files the forms changed.

usage: browser_pages.py <gateway port> <relay port> <MMS-to-SMS link port>
                        <program directory> <gateway admin password>
                        <relay admin password> <chromedriver port>
Exits 0 when every step passed; prints the failed step otherwise.
"""
import glob
import os
import re
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import xml.dom.minidom

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Numbers and names the caller checks in the files afterwards.
LIST_MEMBER = "0770900123"
SIGNUP_PHONE = "+447700900123"


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def wait_for(condition, what, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise Failed(what)


class Browser:
    def __init__(self, driver_port):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        self.profile = tempfile.TemporaryDirectory(prefix="pages-chromium-")
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
                    "--user-data-dir=" + self.profile.name):
            options.add_argument(arg)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, port=int(driver_port)),
                                       options=options)
        self.driver.set_page_load_timeout(30)

    def close(self):
        self.driver.quit()
        self.profile.cleanup()

    def page(self, title):
        """The page shown now, which must have the title and no unfilled tag."""
        d = self.driver
        wait_for(lambda: d.title == title, f"page '{title}' (shown: '{d.title}' at {d.current_url})")
        source = d.page_source
        expect("@@" not in source, f"page '{title}' shows an unfilled tag: "
               + source[source.find("@@") - 40:source.find("@@") + 40])
        return source

    def open(self, url, title):
        self.driver.get(url)
        return self.page(title)

    def form(self, legend):
        return self.driver.find_element(By.XPATH, f"//form[.//legend[normalize-space()='{legend}']]")

    def fill(self, scope, values):
        for name, value in values.items():
            field = scope.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)

    def click(self, scope, name, value=None):
        xpath = f".//*[@name='{name}']" if value is None else f".//*[@name='{name}'][@value='{value}']"
        scope.find_element(By.XPATH, xpath).click()

    def submit(self, scope, text):
        scope.find_element(By.XPATH, f".//button[normalize-space()='{text}']").click()

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text


def queue_text(program_dir, *parts):
    """The text of the gateway's queue file that holds every part."""
    def find():
        for path in glob.glob(os.path.join(program_dir, "Q", "*")):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if all(p in text for p in parts):
                return text
        return None
    return wait_for(find, f"a queue file holding {parts}")


def web_menu(b, gateway, program_dir):
    source = b.open(gateway + "/", "Messaging Gateway")
    for page in ("/mms.htm", "/wapmm.htm", "/wappush.htm", "/ota.htm", "/DLists", "/AddrBook"):
        expect(f'href="{page}"' in source, f"the menu links {page}")

    # A distribution list with one member, which also goes into the address book.
    b.driver.find_element(By.LINK_TEXT, "Distribution lists").click()
    b.page("Distribution lists")
    new_list = b.form("New list")
    b.fill(new_list, {"DListName": "Friends"})
    b.submit(new_list, "Create")
    b.page("Distribution list Friends")
    add = b.form("Add a member")
    b.fill(add, {"DListMember": LIST_MEMBER, "DListMemberName": "Ann"})
    b.submit(add, "Add")
    b.page("Distribution list Friends")
    members = [o.text for o in Select(b.form("Members").find_element(By.NAME, "DListMember")).options]
    expect(members == [LIST_MEMBER + " - Ann"], f"the list shows its member: {members}")
    b.open(gateway + "/AddrBook", "Address book")
    entries = [o.text for o in Select(b.driver.find_element(By.NAME, "AddrBookMember")).options]
    expect(LIST_MEMBER + " - Ann" in entries and "#Friends [DList]" in entries,
           f"the address book shows the member and the list: {entries}")

    # A text message to the list from the menu.
    b.open(gateway + "/", "Messaging Gateway")
    send = b.form("Send a text message")
    b.fill(send, {"PhoneNumber": "Friends", "Text": "Hello from the menu"})
    b.submit(send, "Send")
    b.page("Message Submitted")
    expect("Recipient=" + LIST_MEMBER in b.text(), "the result page names the recipient")
    queue_text(program_dir, "PhoneNumber=" + LIST_MEMBER, "Data=Hello from the menu")

    # Browser settings over the air from the OTA page.
    b.open(gateway + "/ota.htm", "Send phone settings over the air")
    ota = b.form("Browser and connection settings")
    b.fill(ota, {"PhoneNumber": "+447700900222", "OTA_NAME": "Example", "OTA_PROXY": "10.0.0.1",
                 "OTA_GPRS_ACCESSPOINTNAME": "internet"})
    b.submit(ota, "Send")
    b.page("Message Submitted")
    expect("Recipient=+447700900222" in b.text(), "the result page names the OTA recipient")
    queue_text(program_dir, "PhoneNumber=+447700900222", "C34FC002")


def gateway_admin(b, gateway, password):
    host = gateway.replace("http://", "")
    b.open(f"http://admin:{password}@{host}/ADMIN", "Gateway administration")
    b.click(b.driver, "AdminSelectOption")
    b.page("SMS accounts")

    def new_account(name, full_name):
        b.click(b.driver, "CreateSMSUser")
        b.page("SMS account")
        b.fill(b.driver, {"NewUserName": name, "Password": "pw1", "ConfirmPassword": "pw1",
                          "FullName": full_name})
        b.click(b.driver, "SaveSMSUser")
        b.page("SMS accounts")

    def select(name):
        accounts = Select(b.driver.find_element(By.NAME, "DefinedSMSUsers"))
        accounts.deselect_all()
        for option in accounts.options:
            if option.text.split(" - ")[0] == name:
                option.click()
                return
        raise Failed(f"account {name} listed")

    new_account("alice", "Alice")
    selected = [o.text for o in Select(
        b.driver.find_element(By.NAME, "DefinedSMSUsers")).all_selected_options]
    expect(selected == ["alice - Alice"], f"the new account is listed and selected: {selected}")

    select("alice")
    b.click(b.driver, "EditSMSUser")
    b.page("SMS account")
    expect(b.driver.find_element(By.NAME, "NewUserName").get_attribute("value") == "alice",
           "the form shows the account")
    b.fill(b.driver, {"FullName": "Alice Smith"})
    smpp = b.driver.find_element(By.NAME, "EnableSmppLogin")
    if not smpp.is_selected():
        smpp.click()
    Select(b.driver.find_element(By.NAME, "WebOptions")).select_by_value("177")
    b.click(b.driver, "SaveSMSUser")
    source = b.page("SMS accounts")
    expect("alice - Alice Smith" in source, "the list shows the changed account")

    new_account("bob", "Bob")
    select("bob")
    b.click(b.driver, "DeleteSMSUser")
    b.page("Delete SMS accounts")
    expect("bob" in b.text(), "the confirmation names the account")
    b.click(b.driver, "ConfirmDeleteSMSUser")
    source = b.page("SMS accounts")
    expect("bob - Bob" not in source and "alice - Alice Smith" in source,
           "the deleted account is gone from the list")

    # The relay's users, as the gateway's site lists them.
    b.open(f"http://admin:{password}@{host}/ADMIN", "Gateway administration")
    b.click(b.driver, "AdminOption", "Users")
    b.click(b.driver, "AdminSelectOption")
    b.page("MMS relay users")


def relay_pages(b, relay, program_dir, admin_password):
    host = relay.replace("http://", "")
    b.open(relay + "/", "Multimedia messages")

    # Sign-up: phone number, the code from the SMS, the account.
    b.open(relay + "/SIGNUP", "Sign up - Pix")
    b.fill(b.driver, {"PhoneNumber": SIGNUP_PHONE})
    b.submit(b.driver, "Send the code")
    b.page("Authorisation code - Pix")
    sms = queue_text(program_dir, "PhoneNumber=" + SIGNUP_PHONE, "sign-up is ")
    code = re.search(r"sign-up is (\S+)", sms).group(1)
    b.fill(b.driver, {"AuthCode": code})
    b.submit(b.driver, "Next")
    b.page("Your account - Pix")
    b.fill(b.driver, {"EMailAlias": "ann", "FullName": "Ann Lee", "Password1": "pw2",
                      "Password2": "pw2"})
    b.submit(b.driver, "Open the account")
    b.page("Account opened - Pix")
    expect("ann@mms.example" in b.text(), "the success page shows the e-mail address")

    # The success page leads to the user pages, where the browser signs in
    # (the relay's redirect never carries the password, so a browser asks for
    # it; the test signs in directly instead of answering that prompt).
    b.driver.find_element(By.XPATH, "//button[normalize-space()='Go to your account']")
    b.open(f"http://{urllib.parse.quote(SIGNUP_PHONE)}:pw2@{host}/USER", "Your account - Pix")
    expect("Welcome, Ann Lee." in b.text(), "the user pages greet the new user")

    # A test SMS through the gateway.
    b.fill(b.driver, {"TestSMS": "Test from the user page"})
    b.click(b.driver, "UserOption", "UserTestSMS")
    b.page("Your account - Pix")
    expect("SMS Message Submitted" in b.text(), "the test SMS is submitted")
    queue_text(program_dir, "PhoneNumber=" + SIGNUP_PHONE, "Data=Test from the user page")

    # Settings of the phone's operator, sent over the air through the gateway.
    b.click(b.driver, "UserOption", "UserPhone")
    b.page("Phone settings - Pix")
    operator = b.form("Example Mobile (United Kingdom)")
    b.fill(operator, {"OTA_URL": "http://www.example.com/"})
    b.submit(operator, "Send the settings to my phone")
    b.page("Settings sent - Pix")
    queue_text(program_dir, "PhoneNumber=" + SIGNUP_PHONE, "C34FC002")
    b.open(relay + "/USER/PHONE/MANUAL", "Setting your phone by hand - Pix")
    expect("internet" in b.text(), "the manual settings show the operator's access point")

    # The account changed on the edit page; the browser logs in again.
    b.open(relay + "/USER", "Your account - Pix")
    b.click(b.driver, "UserOption", "UserEdit")
    b.page("Change your account - Pix")
    b.fill(b.driver, {"FullName": "Ann Smith"})
    b.click(b.driver, "SaveUser")
    b.page("Your account - Pix")
    expect("Welcome, Ann Smith." in b.text(), "the user pages show the changed name")

    # Password recovery by SMS.
    b.open(relay + "/PASSWORD", "Forgot your password? - Pix")
    b.fill(b.driver, {"PhoneNumber": SIGNUP_PHONE})
    b.click(b.driver, "RecoverPassword")
    b.page("Password sent - Pix")
    queue_text(program_dir, "PhoneNumber=" + SIGNUP_PHONE, "Username: ann")

    # The relay's own administration lists the user.
    b.open(f"http://admin:{admin_password}@{host}/ADMIN", "MMS relay administration")
    b.click(b.driver, "AdminSelectOption")
    source = b.page("Users")
    expect(SIGNUP_PHONE + " - Ann Smith" in source, "the relay's user list shows the user")


def mms_sms_login(b, link):
    b.open(link + "/", "Multimedia Message")
    b.fill(b.driver, {"PhoneNumber": "+447700900555", "Code": "12x4"})
    b.submit(b.driver, "Show the message")
    b.page("Multimedia Message")
    expect("Invalid Code" in b.text(), "a wrong code is refused on the login page")
    # A WAP browser gets the WML login page.
    request = urllib.request.Request(link + "/", headers={"Accept": "text/vnd.wap.wml"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        expect(answer.headers.get("Content-Type") == "text/vnd.wap.wml", "the WML login page")
        page = answer.read()
    expect(b"@@" not in page, "the WML login page holds no unfilled tag")
    document = xml.dom.minidom.parseString(page)
    expect(document.getElementsByTagName("card")[0].getAttribute("title") == "Multimedia Message",
           "the WML login page is a card")


def main():
    (gateway_port, relay_port, link_port, program_dir, gateway_password, relay_password,
     driver_port) = sys.argv[1:8]
    gateway = "http://127.0.0.1:" + gateway_port
    relay = "http://127.0.0.1:" + relay_port
    link = "http://127.0.0.1:" + link_port
    b = Browser(driver_port)
    step = "start"
    try:
        for step, run in (("web menu", lambda: web_menu(b, gateway, program_dir)),
                          ("gateway administration", lambda: gateway_admin(b, gateway,
                                                                           gateway_password)),
                          ("relay pages", lambda: relay_pages(b, relay, program_dir,
                                                              relay_password)),
                          ("MMS-to-SMS login", lambda: mms_sms_login(b, link))):
            run()
            print(f"passed: {step}")
    except (Failed, WebDriverException) as e:
        print(f"FAILED in {step}: {e}")
        print(f"at {b.driver.current_url}:\n{b.driver.page_source[:3000]}")
        return 1
    finally:
        b.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
