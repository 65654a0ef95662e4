"""The broker's security as docs/cloud.md gives it, run as it is: the
mosquitto.conf and the ACL are read out of the doc's fenced blocks, the
certificates made with openssl for this run. Each shop is confined to its
own topics by its certificate's name; a client without a certificate of the
chain's CA is refused; the dispatcher's own flows pass."""

import json
import os
import subprocess
import time
import unittest

import dispatch_harness as h
from dispatch_harness import DispatchTestCase, client_tls, wait_until

REQUIRED_ACL = [
    "pattern read orvan/v1/shops/%u/printers/+/jobs",
    "pattern write orvan/v1/shops/%u/states",
    "pattern write orvan/v1/shops/%u/agent",
    "pattern write orvan/v1/shops/%u/printers/+/status",
    "user orvan-dispatch",
    "topic write orvan/v1/shops/+/printers/+/jobs",
    "topic read orvan/v1/shops/+/states",
    "topic read orvan/v1/shops/+/agent",
    "topic read orvan/v1/shops/+/printers/+/status",
]


class Security(DispatchTestCase):
    def setUp(self):
        super().setUp()
        self.address, self.certs = h.tls_setup(self.work)
        self.broker = self.keep(h.DocBroker(self.work, self.certs, self.address))
        self.broker.start()

    def tls(self, name):
        return client_tls(self.certs, name)

    def publish(self, as_name, topic, payload, retain=False):
        return self.broker.publish(topic, payload, retain=retain, tls=self.tls(as_name))

    def test_the_doc_acl_is_exactly_the_confinement(self):
        lines = [l.strip() for l in h.doc_acl().splitlines() if l.strip() and not l.startswith("#")]
        self.assertEqual(lines, REQUIRED_ACL)
        conf = h.doc_block("require_certificate true").splitlines()
        for wanted in ("require_certificate true", "use_identity_as_username true", "allow_anonymous false",
                       "set_tcp_nodelay true"):
            self.assertIn(wanted, conf)

    def test_the_docs_recipe_starts_the_broker_as_it_stands(self):
        # The certificates came from the doc's blocks (tls_setup), the
        # broker from its mosquitto.conf and install block: it listens
        # (setUp), names itself both ways, and takes a shop by address.
        san = subprocess.run(["openssl", "x509", "-in", self.certs["broker"][0], "-noout", "-ext", "subjectAltName"],
                             stdout=subprocess.PIPE, check=True, timeout=h.WAIT).stdout.decode()
        self.assertIn("DNS:mqtt.example", san)
        self.assertIn("IP Address:%s" % self.address, san)
        with open(self.broker.conf_path) as f:
            self.assertNotIn("user ", f.read())
        if h.AS_ROOT:
            import grp
            etc = os.path.join(self.broker.workdir, "etc")
            key = os.stat(os.path.join(etc, "broker.key"))
            self.assertEqual((key.st_uid, grp.getgrgid(key.st_gid).gr_name, key.st_mode & 0o777),
                             (0, "mosquitto", 0o640))
            with open("/proc/%d/status" % self.broker.proc.pid) as f:
                uid = [l.split()[1] for l in f if l.startswith("Uid:")][0]
            self.assertEqual(int(uid), h.pwd.getpwnam("mosquitto").pw_uid, "mosquitto did not drop to its user")
        got = self.keep(self.broker.subscribe("orvan/v1/shops/shop-0001/printers/+/jobs", tls=self.tls("shop-0001")))
        rc, out = self.publish("orvan-dispatch", "orvan/v1/shops/shop-0001/printers/bar/jobs", '{"key":"doc-1"}')
        self.assertEqual(rc, 0, out)
        got.wait_for(lambda t, p, r: "doc-1" in p, "the job through the doc's broker")

    def test_a_shop_cannot_read_another_shops_jobs(self):
        spy = self.keep(self.broker.subscribe("orvan/v1/shops/shop-0002/printers/+/jobs", "#",
                                              "orvan/v1/shops/+/printers/+/jobs", tls=self.tls("shop-0001")))
        owner = self.keep(self.broker.subscribe("orvan/v1/shops/shop-0002/printers/+/jobs", tls=self.tls("shop-0002")))
        rc, out = self.publish("orvan-dispatch", "orvan/v1/shops/shop-0002/printers/bar/jobs", '{"key":"secret-2"}')
        self.assertEqual(rc, 0, out)
        rc, out = self.publish("orvan-dispatch", "orvan/v1/shops/shop-0001/printers/bar/jobs", '{"key":"mine-1"}')
        self.assertEqual(rc, 0, out)
        # shop-0002 gets its job; shop-0001 gets its own, published after
        # the other one by the same client, so the other would be in first.
        owner.wait_for(lambda t, p, r: "secret-2" in p, "shop-0002's job at shop-0002")
        spy.wait_for(lambda t, p, r: "mine-1" in p, "shop-0001's own job")
        time.sleep(0.3)
        self.assertEqual([m for m in spy.snapshot() if "secret-2" in m[1]], [])

    def test_a_shop_can_publish_only_what_its_own_agent_publishes(self):
        cloud = self.keep(self.broker.subscribe("orvan/v1/shops/+/states", "orvan/v1/shops/+/agent",
                                                "orvan/v1/shops/+/printers/+/status", tls=self.tls("orvan-dispatch")))
        shop2 = self.keep(self.broker.subscribe("orvan/v1/shops/shop-0002/printers/+/jobs", tls=self.tls("shop-0002")))
        forged = [
            ("orvan/v1/shops/shop-0002/states", h.state_record("k-2", "printed"), False),
            ("orvan/v1/shops/shop-0002/agent", '{"online": false, "forged": true}', True),
            ("orvan/v1/shops/shop-0002/printers/bar/status", '{"forged": true}', True),
            # Nor may a shop hand out jobs, to another shop or to itself.
            ("orvan/v1/shops/shop-0002/printers/bar/jobs", '{"v":1,"key":"forged-job","data_b64":"QQ=="}', False),
            ("orvan/v1/shops/shop-0001/printers/bar/jobs", '{"v":1,"key":"forged-own","data_b64":"QQ=="}', False),
        ]
        for topic, payload, retain in forged:
            rc, out = self.publish("shop-0001", topic, payload, retain)
            # MQTT 5 answers a refused publish with "not authorized".
            self.assertIn("not authorized", out.lower(), "%s: %s" % (topic, out))
        rc, out = self.publish("shop-0001", "orvan/v1/shops/shop-0001/states", h.state_record("k-1", "queued"))
        self.assertEqual((rc, "not authorized" in out.lower()), (0, False), out)
        cloud.wait_for(lambda t, p, r: t == "orvan/v1/shops/shop-0001/states", "shop-0001's own state")
        time.sleep(0.3)
        seen = [m for m in cloud.snapshot() if "shop-0002" in m[0]] + [m for m in shop2.snapshot() if "forged" in m[1]]
        self.assertEqual(seen, [])
        # Nothing forged was retained either: a new subscriber finds none.
        late = self.keep(self.broker.subscribe("orvan/v1/shops/shop-0002/#", tls=self.tls("orvan-dispatch")))
        time.sleep(0.3)
        self.assertEqual(late.snapshot(), [])

    def test_a_will_on_another_shops_presence_is_dropped(self):
        cloud = self.keep(self.broker.subscribe("orvan/v1/shops/+/agent", tls=self.tls("orvan-dispatch")))
        args = self.broker.client_args(self.tls("shop-0001"))
        procs = []
        for topic in ("orvan/v1/shops/shop-0002/agent", "orvan/v1/shops/shop-0001/agent"):
            # Line-buffered, or the pipe holds its lines.
            procs.append(subprocess.Popen(
                ["stdbuf", "-oL", h.broker_mod.MOSQUITTO_SUB, *args, "-t", "orvan/v1/shops/shop-0001/printers/+/jobs", "-d",
                 "--will-topic", topic, "--will-payload", '{"online": false, "will": "%s"}' % topic],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        try:
            for p in procs:
                wait_until(lambda: p.stdout.readline().find(b"SUBACK") >= 0, "the will's client to subscribe")
        finally:
            for p in procs:
                p.kill()
                p.wait(10)
                p.stdout.close()
        cloud.wait_for(lambda t, p, r: t == "orvan/v1/shops/shop-0001/agent", "shop-0001's own will")
        time.sleep(0.3)
        self.assertEqual([m for m in cloud.snapshot() if "shop-0002" in m[0] or "shop-0002" in m[1]], [])

    def test_a_client_without_the_chains_certificate_is_refused(self):
        stranger = h.broker_mod.make_ca(os.path.join(self.work, "stranger"), ["shop-0001"], ca_name="another-ca")
        cases = [
            ("no certificate", {"cafile": self.certs["ca"]}),
            ("a certificate of another CA, with a shop's name",
             {"cafile": self.certs["ca"], "certfile": stranger["shop-0001"][0], "keyfile": stranger["shop-0001"][1]}),
        ]
        for what, tls in cases:
            with self.subTest(what):
                rc, out = self.broker.publish("orvan/v1/shops/shop-0001/states", h.state_record("x", "queued"),
                                              tls=tls)
                self.assertNotEqual(rc, 0, out)
        # Plain MQTT on the TLS port is no way in either.
        rc, out = self.broker.publish("orvan/v1/shops/shop-0001/states", "x")
        self.assertNotEqual(rc, 0, out)

    def test_the_dispatcher_reaches_a_shop_through_the_acl(self):
        shop = self.keep(self.broker.subscribe("orvan/v1/shops/shop-0001/printers/+/jobs", tls=self.tls("shop-0001")))
        d = self.keep(h.Dispatcher(self.work, self.broker.url, h.dispatcher_tls_args(self.certs)))
        status, job = d.post("shop-0001", "bar", b"\x1b@hello\n", key="sec-1")
        self.assertEqual(status, 201, job)
        topic, payload, _ = shop.wait_for(lambda t, p, r: "sec-1" in p, "the job at shop-0001")
        self.assertEqual(topic, "orvan/v1/shops/shop-0001/printers/bar/jobs")
        self.assertEqual(json.loads(payload)["data_b64"], "G0BoZWxsbwo=")
        # shop-0002 cannot speak for shop-0001's job, on its own topic or
        # on shop-0001's; shop-0001 can.
        self.publish("shop-0002", "orvan/v1/shops/shop-0002/states", h.state_record("sec-1", "printed"))
        self.publish("shop-0002", "orvan/v1/shops/shop-0001/states", h.state_record("sec-1", "printed"))
        rc, out = self.publish("shop-0001", "orvan/v1/shops/shop-0001/states", h.state_record("sec-1", "queued"))
        self.assertEqual(rc, 0, out)
        d.wait_job("shop-0001", "sec-1", lambda j: j["state"] == "queued", "the job queued at shop-0001")
        time.sleep(0.3)
        self.assertEqual(d.job("shop-0001", "sec-1")["state"], "queued")
        # Presence and status, retained, reach it too.
        self.publish("shop-0001", "orvan/v1/shops/shop-0001/agent", '{"online": true, "printers": ["bar"]}', True)
        self.publish("shop-0001", "orvan/v1/shops/shop-0001/printers/bar/status", '{"name": "bar", "state": "ready"}',
                     True)

        def shop_seen():
            status, doc = d.json("GET", "/v1/shops")
            s = [x for x in doc["shops"] if x["shop"] == "shop-0001"]
            return s and s[0]["online"] is True and "bar" in s[0]["printers"] and s[0]
        s = wait_until(shop_seen, "shop-0001 online with its printer at the dispatcher")
        self.assertEqual(s["printers"]["bar"]["state"], "ready")


if __name__ == "__main__":
    unittest.main()
