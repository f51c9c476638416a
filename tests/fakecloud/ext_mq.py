"""Message queue of the fake cloud: the command-and-control WebSocket at /mq/{channel...}/{segment}.

Per agent it records every connection (raw path and query, opening headers, frames received,
pings, how it ended) and the acknowledgements in arrival order, and it queues frames for the
agent until a connection is open. Tests steer it through /_fake/mq/... (see client.py):
answer or ignore pings, refuse or stall the opening handshake, send text, binary, huge or
garbage frames, pings and pongs, a close frame, or drop the TCP connection abruptly. Like a real
queue it can redeliver: the messages a connection carried and did not see acknowledged go back to
the head of the queue when it ends.

The agent of a connection is found from its channel: the channel an authenticate script of
some agent hands out, else "persistent/agent-<agent id>" (the fake's default answer).
"""
import asyncio
import base64
import json
import time

# Frames kept per connection record; None keeps all (tests). A long-running cloud keeps the newest.
KEEP_FRAMES = None

from aiohttp import WSMsgType, web


class MqAgent:
    def __init__(self):
        self.connections = []  # records, see open_record
        self.acks = []  # messageId of every acknowledgement, in arrival order
        self.queue = []  # frames waiting for the next connection
        self.answer_pings = True
        self.handshake = "accept"  # accept | refuse | stall
        self.redeliver = False  # unacknowledged messages of an ended connection are queued again
        self.live = None  # (record, ws, request) of the open connection


def mq_of(agent):
    if "mq" not in agent.extra:
        agent.extra["mq"] = MqAgent()
    return agent.extra["mq"]


def agent_for_channel(state, channel):
    for agent in state.agents.values():
        for (method, path), answers in agent.scripts.items():
            if (method, path) != ("POST", "/agent/authenticate"):
                continue
            for answer in answers:
                body = answer.get("json")
                if isinstance(body, dict):
                    link = body.get("commandAndControlChannel")
                    if isinstance(link, dict) and link.get("channel") == channel:
                        return agent
    prefix = "persistent/agent-"
    return state.agent(channel[len(prefix):] if channel.startswith(prefix) else channel)


def open_record(request, channel, segment):
    raw = request.raw_path
    return {
        "path": raw.split("?", 1)[0],
        "query": raw.split("?", 1)[1] if "?" in raw else "",
        "channel": channel,
        "segment": segment,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "opened_at": time.time(),
        "open": True,
        "end": None,  # "close frame" | "closed" (no close frame) | "aborted by the fake"
        "pings": 0,
        "pongs": 0,
        "received": [],  # [{"kind": "text"|"binary", "data": text or base64}]
        "_unacked": [],  # (messageId, frame) of the messages sent and not acknowledged yet
    }


def message_id(frame):
    """The messageId of a text frame that is a message envelope, else None."""
    try:
        body = json.loads(frame["text"])
    except (KeyError, TypeError, ValueError):
        return None
    return body.get("messageId") if isinstance(body, dict) and "payload" in body else None


async def send_frame(ws, request, frame, unacked):
    """One scripted frame on an open connection; a message is noted in unacked unless that is None.
    Returns False when the connection is gone."""
    if "text" in frame:
        sent_id = message_id(frame) if unacked is not None else None
        if sent_id is not None:
            unacked.append((sent_id, frame))
        await ws.send_str(frame["text"])
    elif "binary_b64" in frame:
        await ws.send_bytes(base64.b64decode(frame["binary_b64"]))
    elif "huge" in frame:
        await ws.send_bytes(b"x" * int(frame["huge"]))
    elif "ping" in frame:
        await ws.ping()
    elif "pong" in frame:
        await ws.pong()
    elif "close" in frame:
        await ws.close(code=int(frame["close"]))
        return False
    elif "abort" in frame:
        transport = request.transport
        if transport is not None:
            transport.abort()
        return False
    return True


async def deliver(state, agent_id, frames):
    """Sends frames on the agent's open link, or queues them for its next one: {"sent", "queued"}."""
    mq = mq_of(state.agent(agent_id))
    frames = list(frames)
    if mq.live is None:
        mq.queue.extend(frames)
        return {"sent": 0, "queued": len(frames)}
    record, ws, req = mq.live
    sent = 0
    for frame in frames:
        if "abort" in frame:
            record["aborted"] = True
        sent += 1
        if not await send_frame(ws, req, frame, record["_unacked"] if mq.redeliver else None):
            break
    return {"sent": sent, "queued": 0}


def setup(app, state):
    async def mq_socket(request):
        tail = request.match_info["tail"]
        channel, _, segment = tail.rpartition("/")
        mq = mq_of(agent_for_channel(state, channel))
        if mq.handshake == "refuse":
            return web.Response(status=401, text="token refused")
        if mq.handshake == "stall":
            await asyncio.sleep(3600)
        record = open_record(request, channel, segment)
        mq.connections.append(record)
        # Pings are delivered to the loop below, which answers them only when told to.
        ws = web.WebSocketResponse(autoping=False, max_msg_size=64 * 1024 * 1024)
        await ws.prepare(request)
        mq.live = (record, ws, request)
        pending, mq.queue = mq.queue, []
        for frame in pending:
            if not await send_frame(ws, request, frame, record["_unacked"] if mq.redeliver else None):
                break
        try:
            while True:
                msg = await ws.receive()
                if KEEP_FRAMES is not None and len(record["received"]) >= KEEP_FRAMES:
                    del record["received"][:len(record["received"]) - KEEP_FRAMES // 2]
                if msg.type == WSMsgType.TEXT:
                    record["received"].append({"kind": "text", "data": msg.data})
                    try:
                        body = json.loads(msg.data)
                        if isinstance(body, dict) and "ack" in body:
                            mq.acks.append(body.get("messageId"))
                            unacked = record["_unacked"]
                            done = next((i for i, (m, _) in enumerate(unacked) if m == body.get("messageId")), None)
                            if done is not None:
                                del unacked[done]
                    except ValueError:
                        pass
                elif msg.type == WSMsgType.BINARY:
                    record["received"].append({"kind": "binary", "data": base64.b64encode(msg.data).decode()})
                elif msg.type == WSMsgType.PING:
                    record["pings"] += 1
                    if mq.answer_pings:
                        await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    record["pongs"] += 1
                elif msg.type == WSMsgType.CLOSE:
                    record["end"] = "close frame"
                    break
                else:
                    record["end"] = "closed"
                    break
        except Exception as error:  # noqa: BLE001 - any failure ends the connection
            record["end"] = f"error: {error}"
        finally:
            if record.get("aborted"):
                record["end"] = "aborted by the fake"
            record["open"] = False
            if mq.live and mq.live[0] is record:
                mq.live = None
            if mq.redeliver and record["_unacked"]:
                mq.queue[:0] = [frame for _, frame in record["_unacked"]]
            record["_unacked"] = []
        return ws

    async def mq_send(request):
        """{"agent": id, "frames": [{"text"|"binary_b64"|"huge"|"ping"|"pong"|"close"|"abort": ...}, ...]}"""
        spec = await request.json()
        return web.json_response(await deliver(state, spec["agent"], spec["frames"]))

    async def mq_config(request):
        """{"agent": id, "answer_pings": bool, "handshake": "accept"|"refuse"|"stall", "redeliver": bool}"""
        spec = await request.json()
        mq = mq_of(state.agent(spec["agent"]))
        if "answer_pings" in spec:
            mq.answer_pings = bool(spec["answer_pings"])
        if "handshake" in spec:
            mq.handshake = spec["handshake"]
        if "redeliver" in spec:
            mq.redeliver = bool(spec["redeliver"])
        return web.json_response({"ok": True})

    async def mq_state(request):
        mq = mq_of(state.agent(request.query["agent"]))
        connections = [{k: v for k, v in c.items() if k not in ("aborted", "_unacked")} for c in mq.connections]
        return web.json_response({"connections": connections, "acks": mq.acks, "queued": len(mq.queue)})

    app.router.add_get("/mq/{tail:.*}", mq_socket)
    app.router.add_post("/_fake/mq/send", mq_send)
    app.router.add_post("/_fake/mq/config", mq_config)
    app.router.add_get("/_fake/mq/state", mq_state)
