"""A broker link that fails is never silent: an agent and a dispatcher,
both quiet, against a broker that cannot take them, each for one cause (a
certificate that names another host, a client certificate of another CA, a
wrong password, a broker that is down). Each logs the cause once in words,
however often it tries again; its /v1/health shows the link connecting with
that cause, and still ok; and once the broker is mended, the link connects
and the cause is gone."""

import os
import shutil
import subprocess
import unittest

import broker as broker_mod
import dispatch_harness as h
from dispatch_harness import DispatchTestCase, wait_until

import harness as agents

SHOP = "shop-0001"
FAILURE_LINES = ("cannot connect to the broker", "lost the broker")


class AgentKeeper:
    def __init__(self, agent):
        self.agent = agent

    def __exit__(self, *exc):
        self.agent.stop()


def health(who):
    got = who.json("GET", "/v1/health")
    status, doc = got[0], got[1]
    if status != 200:
        raise AssertionError("/v1/health answered %d %r" % (status, doc))
    return doc


def sign_broker(certs, address, folder):
    """The broker's certificate signed again by the same CA, for ADDRESS
    (in the file the doc's install block takes)."""
    crt = os.path.join(folder, "broker.crt")
    ext = os.path.join(folder, "mended.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:%s\n" % address)
    subprocess.run(["openssl", "x509", "-req", "-in", os.path.join(folder, "broker.csr"), "-CA", certs["ca"],
                    "-CAkey", os.path.join(folder, "ca.key"), "-CAcreateserial", "-out", crt, "-days", "2",
                    "-extfile", ext], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=h.WAIT)
    return crt


class BrokerLink(DispatchTestCase):
    def run_link(self, broker, agent_args, dispatch_args, cause, mend):
        agent = agents.Agent(self.work, ["--db", os.path.join(self.work, "agent.db"), "--mqtt", broker.url,
                                         "--shop", SHOP, "--log-level", "quiet", *agent_args], name="agent")
        self.keep(AgentKeeper(agent))
        dispatcher = self.keep(h.Dispatcher(self.work, broker.url, ["--log-level", "quiet", *dispatch_args]))
        both = ((agent, "agent"), (dispatcher, "dispatcher"))
        # Three failed attempts of each (each stamps its error_at): the
        # cause was there to be said three times.
        stamps = {name: set() for _, name in both}

        def failed_thrice():
            for who, name in both:
                link = health(who)["broker"]
                if link["error"]:
                    stamps[name].add(link["error_at"])
            return all(len(s) >= 3 for s in stamps.values())
        wait_until(failed_thrice, "three failed attempts of each", 30, 0.05)
        for who, name in both:
            doc = health(who)
            self.assertIs(doc["ok"], True)
            link = doc["broker"]
            self.assertEqual(link["state"], "connecting", doc)
            self.assertIn(cause, link["error"])
            self.assertRegex(link["error_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            lines = [l for l in who.log().splitlines() if any(w in l for w in FAILURE_LINES)]
            self.assertEqual(len(lines), 1, "%s said it %d times:\n%s" % (name, len(lines), who.log()))
            self.assertIn(cause, lines[0])
            self.assertIn(broker.url, lines[0])
        mend()
        for who, name in both:
            try:
                wait_until(lambda: health(who)["broker"]["state"] == "connected", "the %s connected" % name, 40, 0.05)
            except AssertionError:
                raise AssertionError("%s: %s\n%s\nbroker:\n%s" % (name, health(who), who.log(), broker.log()))
            self.assertEqual(health(who)["broker"], {"state": "connected", "error": None, "error_at": None})
        return agent, dispatcher

    def test_a_broker_certificate_for_another_host(self):
        address = broker_mod.broker_address()
        folder = os.path.join(self.work, "certs")
        # The doc's recipe, naming an address that is not the broker's.
        certs = h.doc_certificates(folder, "mqtt.example", "127.0.0.1", [SHOP, "orvan-dispatch"])
        broker = self.keep(h.DocBroker(self.work, certs, address))
        broker.start()

        def mend():
            sign_broker(certs, address, folder)
            broker.write_config()
            broker.restart()
        self.run_link(broker, ["--mqtt-ca", certs["ca"], "--mqtt-cert", certs[SHOP][0], "--mqtt-key", certs[SHOP][1]],
                      h.dispatcher_tls_args(certs), "does not name %s" % address, mend)

    def test_a_client_certificate_from_another_ca(self):
        address = broker_mod.broker_address()
        certs = h.doc_certificates(os.path.join(self.work, "chain"), "mqtt.example", address, [SHOP, "orvan-dispatch"])
        strange = h.doc_certificates(os.path.join(self.work, "other"), "mqtt.example", address,
                                     [SHOP, "orvan-dispatch"])
        # The clients' copy of the CA that signed the broker's certificate.
        trusted = os.path.join(self.work, "trusted-ca.crt")
        shutil.copyfile(certs["ca"], trusted)
        broker = self.keep(h.DocBroker(self.work, certs, address))
        broker.start()

        def mend():
            # The broker comes to take the other CA's clients (both CAs
            # have the doc's one name, so it takes one or the other).
            shutil.copyfile(strange["ca"], certs["ca"])
            broker.write_config()
            broker.restart()
        self.run_link(broker, ["--mqtt-ca", trusted, "--mqtt-cert", strange[SHOP][0], "--mqtt-key", strange[SHOP][1]],
                      ["--mqtt-ca", trusted, "--mqtt-cert", strange["orvan-dispatch"][0], "--mqtt-key",
                       strange["orvan-dispatch"][1]],
                      "the broker refused this client's certificate", mend)

    def test_a_wrong_password(self):
        passwords = os.path.join(self.work, "passwords")
        for i, user in enumerate((SHOP, "orvan-dispatch")):
            subprocess.run(["mosquitto_passwd", "-b", *(["-c"] if i == 0 else []), passwords, user, "right"],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=h.WAIT)
        secret = os.path.join(self.work, "secret")
        with open(secret, "w") as f:
            f.write("wrong\n")
        broker = self.keep(broker_mod.Broker(self.work, password_file=passwords, allow_anonymous=False))
        broker.start()

        def mend():
            for user in (SHOP, "orvan-dispatch"):
                subprocess.run(["mosquitto_passwd", "-b", passwords, user, "wrong"], check=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=h.WAIT)
            broker.restart()
        self.run_link(broker, ["--mqtt-user", SHOP, "--mqtt-password-file", secret],
                      ["--mqtt-user", "orvan-dispatch", "--mqtt-password-file", secret],
                      "the broker refused the CONNECT: Not authorized", mend)

    def test_a_broker_that_is_down(self):
        broker = self.keep(broker_mod.Broker(self.work))
        agent, dispatcher = self.run_link(broker, [], [], "TCP: Connection refused", broker.start)
        # And a connection lost: both say it in the same words.
        broker.kill()
        for who, name in ((agent, "agent"), (dispatcher, "dispatcher")):
            wait_until(lambda: "lost the broker %s (" % broker.url in who.log(), "the %s's word of the loss" % name)
            line = [l for l in who.log().splitlines() if "lost the broker" in l][0]
            self.assertRegex(line, r"^orvan-(agent|dispatch): lost the broker mqtt://\S+ \(.+\); connecting again$")

    def test_a_certificate_named_for_another_shop(self):
        address = broker_mod.broker_address()
        certs = h.doc_certificates(os.path.join(self.work, "certs"), "mqtt.example", address,
                                   [SHOP, "shop-0002"])
        broker = self.keep(h.DocBroker(self.work, certs, address))
        broker.start()
        url = broker.url
        for cert, warned in ((certs["shop-0002"], True), (certs[SHOP], False)):
            agent = agents.Agent(self.work, ["--db", os.path.join(self.work, "agent.db"), "--mqtt", url, "--shop", SHOP,
                                             "--log-level", "quiet", "--mqtt-ca", certs["ca"], "--mqtt-cert", cert[0],
                                             "--mqtt-key", cert[1]], name="agent-" + os.path.basename(cert[0]))
            try:
                wait_until(lambda: health(agent)["broker"]["state"] == "connected", "the agent connected", 30, 0.05)
                said = "is named shop-0002, not the shop %s" % SHOP in agent.log()
                self.assertEqual(said, warned, agent.log())
            finally:
                agent.stop()


if __name__ == "__main__":
    unittest.main()
