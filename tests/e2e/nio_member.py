"""An independent end-to-end encrypting client (matrix-nio with libolm, from Debian) as a member
of an encrypted room that pelorin posts alerts into, through the development homeserver: alice
makes the room and invites the bot, pelorin is sent an alert and its resolve, and alice's client
decrypts both messages from the room keys that pelorin's device sent hers.

usage: nio_member.py HOMESERVER_URL PELORIN_URL STORE_DIR [USER PASSWORD BOT]
Without USER, alice is made on the development homeserver; with it, USER (a full user ID) logs
in with PASSWORD on any homeserver, and BOT is the bot's user ID.
Prints "room <id>", "posted <status>" per alert and "decrypted <bodies>"; exits 0 when alice
read both messages, 1 otherwise."""
import asyncio
import json
import sys
import urllib.error
import urllib.request

from nio import AsyncClient, AsyncClientConfig, MegolmEvent, RoomMessageText

URL, PELORIN, STORE = sys.argv[1], sys.argv[2], sys.argv[3]
USER, PASSWORD, BOT = (sys.argv[4:7] if len(sys.argv) > 6
                       else [None, "alice-password", "@pelorin:localhost"])


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    try:
        with urllib.request.urlopen(req, timeout=20) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


async def main():
    if USER is None:
        post(URL + "/_dev/users", {"user": "alice"})
    alice = AsyncClient(URL, USER or "@alice:localhost", store_path=STORE,
                        config=AsyncClientConfig(encryption_enabled=True))
    await alice.login(PASSWORD, device_name="alice")
    await alice.sync(timeout=0, full_state=True)
    if alice.should_upload_keys:
        await alice.keys_upload()
    created = await alice.room_create(invite=[BOT], initial_state=[
        {"type": "m.room.encryption", "state_key": "",
         "content": {"algorithm": "m.megolm.v1.aes-sha2"}}])
    room = created.room_id
    print("room", room, flush=True)
    for state in ("alerting", "ok"):
        status, _ = post(PELORIN + "/api/v0/forward?roomId=" + urllib.request.quote(room),
                         {"state": state, "ruleName": "disk", "ruleId": 3, "orgId": 1})
        print("posted", status, flush=True)
        if status != 200:
            return 1
    read, undecrypted = [], []
    alice.add_event_callback(
        lambda _, e: read.append(e.body) if e.sender == BOT else None, RoomMessageText)
    alice.add_event_callback(lambda _, e: undecrypted.append(e.session_id), MegolmEvent)
    for _ in range(10):
        await alice.sync(timeout=500)
        if alice.should_query_keys:
            await alice.keys_query()
        if len(read) >= 2:
            break
    print("decrypted", read, "undecrypted", len(undecrypted), flush=True)
    await alice.close()
    return 0 if len(read) >= 2 and "ALERT" in read[0] and "RESOLVED" in read[1] else 1


sys.exit(asyncio.run(asyncio.wait_for(main(), 60)))
