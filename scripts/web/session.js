// One game connection over a WebSocket: the pre-login with the player's cookie, the cipher
// start when the server acknowledges it, the login, and from then on packets both ways. The
// WebSocket carries the game's byte stream; message boundaries mean nothing, the framing
// restores the packets.

import {
    ACTION_EJECT_MASS, ACTION_SPLIT, FrameReader, PACKET, SYSTEM_FLAG_MOBILE, SYSTEM_FLAG_WEB,
    SYSTEM_TYPE, VERSION, clientCiphers, decodeServerPacket, encodeAction, encodeChat, encodeInput,
    encodeLogin, encodePrelogin, encodeRulesConfirm, frame, localSessionSecret,
} from "./protocol.js";

/** The system type and flags the login reports, guessed from the browser's user agent. */
export function systemOf(userAgent) {
    const mobile = /Android|iPhone|iPad|iPod|Mobile/.test(userAgent);
    let type = SYSTEM_TYPE.OTHER;
    if (/Android/.test(userAgent)) type = SYSTEM_TYPE.ANDROID;
    else if (/iPhone|iPad|iPod/.test(userAgent)) type = SYSTEM_TYPE.IOS;
    else if (/CrOS/.test(userAgent)) type = SYSTEM_TYPE.CHROMEOS;
    else if (/Windows/.test(userAgent)) type = SYSTEM_TYPE.WINDOWS;
    else if (/Mac OS X|Macintosh/.test(userAgent)) type = SYSTEM_TYPE.MACOS;
    else if (/Haiku/.test(userAgent)) type = SYSTEM_TYPE.HAIKU;
    else if (/Linux/.test(userAgent)) type = SYSTEM_TYPE.LINUX;
    return { type, flags: SYSTEM_FLAG_WEB | (mobile ? SYSTEM_FLAG_MOBILE : 0) };
}

/**
 * Events go to the listener's methods: onAcknowledged(), onPacket(packet) for every packet
 * after the acknowledgement, onRefused(reason) for a refusal, onClosed(refusal) once at the end
 * (refusal is the reason, or null when the connection was lost).
 */
export class Session {
    constructor(url, nick, cookie, listener) {
        this.nick = nick;
        this.cookie = cookie;
        this.listener = listener;
        this.frames = new FrameReader();
        this.ciphers = null;
        this.refusal = null;
        this.open = false;
        this.ended = false;
        this.socket = new WebSocket(url);
        this.socket.binaryType = "arraybuffer";
        this.socket.onopen = () => {
            this.open = true;
            this.send(encodePrelogin(this.cookie));
        };
        this.socket.onmessage = (event) => this.receive(new Uint8Array(event.data));
        this.socket.onclose = () => this.end();
        this.socket.onerror = () => this.end();
    }

    get acknowledged() {
        return this.ciphers !== null;
    }

    receive(bytes) {
        if (this.ended) return;
        try {
            for (const payload of this.frames.feed(bytes)) {
                const packet = decodeServerPacket(payload, VERSION, this.ciphers && this.ciphers.inCipher);
                this.handle(packet);
                if (this.ended) return;
            }
        } catch (e) {
            console.error("game connection broken:", e);
            this.close();
        }
    }

    handle(packet) {
        if (packet.type === PACKET.ERROR) {
            if (packet.reason) {
                // A refusal; the server closes the connection right after it.
                this.refusal = packet.reason;
                this.listener.onRefused(packet.reason);
            } else if (!this.ciphers) {
                this.ciphers = clientCiphers(localSessionSecret(this.cookie));
                const system = systemOf(navigator.userAgent);
                this.send(encodeLogin(this.ciphers.outCipher, this.nick, system.type, system.flags));
                this.listener.onAcknowledged();
            }
            return;
        }
        this.listener.onPacket(packet);
    }

    send(payload) {
        if (this.open && !this.ended && this.socket.readyState === WebSocket.OPEN) this.socket.send(frame(payload));
    }

    sendInput(x, y) {
        if (this.ciphers) this.send(encodeInput(x, y));
    }

    split() {
        if (this.ciphers) this.send(encodeAction(ACTION_SPLIT));
    }

    eject() {
        if (this.ciphers) this.send(encodeAction(ACTION_EJECT_MASS));
    }

    chat(message) {
        if (this.ciphers && message) this.send(encodeChat(this.ciphers.outCipher, message));
    }

    confirmRules() {
        this.send(encodeRulesConfirm());
    }

    close() {
        this.socket.close();
        this.end();
    }

    end() {
        if (this.ended) return;
        this.ended = true;
        this.listener.onClosed(this.refusal);
    }
}
