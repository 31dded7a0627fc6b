"""Two end-to-end encrypting clients (matrix-nio with libolm) talk through the development
homeserver: alice makes an encrypted room and invites bob, bob joins, alice sends a Megolm
message (its room key goes to bob's device over Olm to-device messages), and bob decrypts it.

usage: nio_e2ee.py HOMESERVER_URL STORE_DIR
Prints "room <id>" and "decrypted <text>"; exits 0 when bob read the message, 1 otherwise."""
import asyncio
import json
import sys
import urllib.request

from nio import AsyncClient, AsyncClientConfig, MegolmEvent, RoomMessageText

URL, STORE = sys.argv[1], sys.argv[2]
SECRET = "the disk on db-1 is full"


def add_user(name):
    req = urllib.request.Request(URL + "/_dev/users", data=json.dumps({"user": name}).encode(),
                                 method="POST")
    with urllib.request.urlopen(req, timeout=10) as answer:
        return json.load(answer)


async def client(name):
    add_user(name)
    c = AsyncClient(URL, "@%s:localhost" % name, store_path=STORE,
                    config=AsyncClientConfig(encryption_enabled=True))
    await c.login(name + "-password", device_name=name)
    await c.sync(timeout=0, full_state=True)
    if c.should_upload_keys:
        await c.keys_upload()
    return c


async def main():
    alice, bob = await client("alice"), await client("bob")
    created = await alice.room_create(invite=["@bob:localhost"], initial_state=[
        {"type": "m.room.encryption", "state_key": "", "content": {"algorithm": "m.megolm.v1.aes-sha2"}}])
    room = created.room_id
    print("room", room, flush=True)
    await bob.sync(timeout=0)
    if room not in bob.invited_rooms:
        print("bob saw no invite", flush=True)
        return 1
    await bob.join(room)
    await alice.sync(timeout=0)
    await alice.room_send(room, "m.room.message", {"msgtype": "m.text", "body": SECRET},
                          ignore_unverified_devices=True)
    read = []
    bob.add_event_callback(lambda _, e: read.append(getattr(e, "body", None)), (RoomMessageText, MegolmEvent))
    for _ in range(3):
        await bob.sync(timeout=0)
        if SECRET in read:
            break
    print("decrypted", read, flush=True)
    await alice.close()
    await bob.close()
    return 0 if SECRET in read else 1


sys.exit(asyncio.run(asyncio.wait_for(main(), 30)))
