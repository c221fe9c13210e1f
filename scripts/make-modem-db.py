#!/usr/bin/python3
"""Regenerates firmware/etc/modem_db, the gateway's table of USB modems, from what Debian ships:

  scripts/make-modem-db.py > firmware/etc/modem_db
  scripts/make-modem-db.py USB_IDS MODULE_DIR > firmware/etc/modem_db

Without arguments the script fetches Debian's kernel package (the one linux-image-amd64 depends
on) and the usb.ids package with `apt-get download` into a temporary directory and reads them
from there. USB_IDS is the USB id list (/usr/share/misc/usb.ids of the usb.ids package);
MODULE_DIR holds the kernel's modules (for example lib/modules/VERSION of an extracted
linux-image package).

Sources of the rows:
- model lines: every vendor/product id in the device tables (`modinfo -F alias`) of the eleven
  drivers the gateway counts as modem drivers, of a vendor that usb.ids names; the model is
  usb.ids's name of the product, "Unknown" where it has none; the protocol joins those of every
  one of these drivers that binds the id;
- vendor-wide "rndis" lines (model and product " "): the vendors that rndis_host binds by vendor
  id, and the vendors of which usb.ids names an RNDIS device (rndis_host binds those by class);
- the rows of FIXED, which name models the lists above cannot.
Lines are "manufacturer,model,vendor,product,protocol": the model lines grouped by manufacturer,
then the vendor-wide lines. Manufacturers are usb.ids vendor names without the company form."""
import glob
import os
import re
import subprocess
import sys
import tempfile

PROTOCOLS = {  # driver: protocol
    "cdc_acm": "acm", "option": "serial", "cdc_ether": "ecm", "cdc_ncm": "ncm",
    "rndis_host": "rndis", "cdc_mbim": "mbim", "qmi_wwan": "qmi", "huawei_cdc_ncm": "ncm",
    "sierra_net": "sierranet", "hso": "hso", "qcserial": "serial",
}
ORDER = ["serial", "qmi", "mbim", "ncm", "ecm", "acm", "rndis", "hso", "sierra", "sierranet"]
FIXED = [  # manufacturer, model, vendor, product, protocol
    ("Huawei", "D33HW", "12d1", "1506", "serial & qmi"),
    ("Huawei", "D41HW", "12d1", "1506", "serial & qmi"),
    ("Sierra Wireless", "EM5625", "1199", "0017", "sierra"),
]
FIXED_VENDOR_WIDE = [("Xiaomi", "2717")]
ALIAS = re.compile(r"^usb:v([0-9A-F]{4})p([0-9A-F]{4}|\*)d")
COMPANY_FORMS = {"inc", "co", "ltd", "corp", "corporation", "company", "limited", "gmbh", "ag",
                 "llc", "technologies", "technology", "incorporated", "s.a", "sa", "ab", "oy", "plc", "bv", "b.v", "srl", "s.p.a", "kk", "k.k"}
UNNAMED = "Unknown"
NAME_MAX = 31  # the gateway cuts longer fields


def read_usb_ids(path):
    vendors, products, vendor = {}, {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("C ") or line.startswith("AT "):  # the class lists that follow
                break
            m = re.match(r"^([0-9a-f]{4})  (.*)$", line)
            if m:
                vendor = m.group(1)
                vendors[vendor] = m.group(2).strip()
                continue
            m = re.match(r"^\t([0-9a-f]{4})  (.*)$", line)
            if m and vendor:
                products[(vendor, m.group(1))] = m.group(2).strip()
    return vendors, products


def clean(name):
    """A field the table can hold: no comma, quote or backslash, one space between words."""
    name = re.sub(r'[",\\]', " ", name)
    return re.sub(r"\s+", " ", name).strip()[:NAME_MAX].strip()


def manufacturer_of(vendor_name):
    words = vendor_name.replace(",", " ").split()
    while len(words) > 1 and words[-1].lower().rstrip(".") in COMPANY_FORMS:
        words.pop()
    return clean(" ".join(words))


def driver_aliases(module_dir):
    bound = {}  # (vendor, product or None): set of drivers
    for path in sorted(glob.glob(os.path.join(module_dir, "**", "*.ko*"), recursive=True)):
        name = os.path.basename(path).split(".ko")[0].replace("-", "_")
        if name not in PROTOCOLS:
            continue
        out = subprocess.run(["modinfo", "-F", "alias", path],
                             capture_output=True, text=True, check=True).stdout
        for alias in out.split():
            m = ALIAS.match(alias)
            if m:
                product = None if m.group(2) == "*" else m.group(2).lower()
                bound.setdefault((m.group(1).lower(), product), set()).add(name)
    return bound


def protocol_of(drivers):
    found = {PROTOCOLS[d] for d in drivers}
    return " & ".join(p for p in ORDER if p in found)


def table(usb_ids, module_dir):
    vendors, products = read_usb_ids(usb_ids)
    bound = driver_aliases(module_dir)
    if not bound:
        sys.exit(f"no modem driver module under {module_dir}")
    fixed_ids = {(v, p) for _, _, v, p, _ in FIXED}
    models = list(FIXED)
    rndis_vendors = {v for _, v in FIXED_VENDOR_WIDE}
    for (vendor, product), drivers in bound.items():
        if "rndis_host" in drivers:
            rndis_vendors.add(vendor)
        if product is None or (vendor, product) in fixed_ids or vendor not in vendors:
            continue
        # An id that usb.ids does not name still tells its protocol; its model stays what the
        # gateway says of any model it cannot name.
        model = clean(products.get((vendor, product), "")) or UNNAMED
        manufacturer = manufacturer_of(vendors[vendor])
        if manufacturer:
            models.append((manufacturer, model, vendor, product, protocol_of(drivers)))
    for (vendor, _), name in products.items():
        if "rndis" in name.lower():
            rndis_vendors.add(vendor)
    names = {v: m for m, _, v, _, _ in FIXED}
    names.update({v: m for m, v in FIXED_VENDOR_WIDE})
    lines = [f"{m},{model},{v},{p},{proto}"
             for m, model, v, p, proto in sorted(models, key=lambda r: (r[0].lower(), r[2], r[3]))]
    wide = []
    for vendor in rndis_vendors:
        manufacturer = names.get(vendor) or manufacturer_of(vendors.get(vendor, ""))
        if manufacturer:
            wide.append((manufacturer, vendor))
    lines += [f"{m}, ,{v}, ,rndis" for m, v in sorted(wide, key=lambda w: (w[0].lower(), w[1]))]
    return lines


def fetch_debian_sources(workdir):
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                             text=True, check=True).stdout
    image = re.search(r"Depends: (linux-image-\S+)", depends).group(1)
    subprocess.run(["apt-get", "-o", "APT::Sandbox::User=root", "download", image, "usb.ids"],
                   cwd=workdir, check=True, stdout=subprocess.DEVNULL)
    for deb in glob.glob(os.path.join(workdir, "*.deb")):
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(workdir, "root")], check=True)
    root = os.path.join(workdir, "root")
    usb_ids = next(p for p in (os.path.join(root, "var/lib/usbutils/usb.ids"),
                               os.path.join(root, "usr/share/misc/usb.ids"))
                   if os.path.isfile(p))
    return usb_ids, os.path.join(root, "lib/modules")


def main():
    if len(sys.argv) == 3:
        lines = table(sys.argv[1], sys.argv[2])
    elif len(sys.argv) == 1:
        with tempfile.TemporaryDirectory() as workdir:
            lines = table(*fetch_debian_sources(workdir))
    else:
        sys.exit(__doc__)
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
