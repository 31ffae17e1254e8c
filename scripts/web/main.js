// The page: the menu, the game loop (draw at the display's frame rate, send the mouse target
// every game tick), the keys, the leaderboard, the chat and the messages for refusals and lost
// connections. The player's cookie and name stay in localStorage between visits.

import { PACKET, localAccountId } from "./protocol.js";
import { Renderer, cssColor } from "./render.js";
import { Session } from "./session.js";
import { World } from "./world.js";

const INPUT_INTERVAL = 40;     // ms, one game tick
const COOKIE_KEY = "blobverse.cookie", NICK_KEY = "blobverse.nick";
const COOKIE_SIZE = 32;
const MAX_CHAT_LINES = 40;

const $ = (id) => document.getElementById(id);

function storageGet(key) {
    try {
        return localStorage.getItem(key);
    } catch {
        return null;
    }
}

function storageSet(key, value) {
    try {
        localStorage.setItem(key, value);
    } catch {
        // Private modes may refuse storage; the game works, only without memory.
    }
}

/** The player's cookie: made once from the browser's random source, then kept. */
function playerCookie() {
    const stored = storageGet(COOKIE_KEY);
    if (stored && /^([0-9a-f]{2}){16,255}$/.test(stored)) {
        return Uint8Array.from(stored.match(/../g), (h) => parseInt(h, 16));
    }
    const cookie = crypto.getRandomValues(new Uint8Array(COOKIE_SIZE));
    storageSet(COOKIE_KEY, Array.from(cookie, (b) => b.toString(16).padStart(2, "0")).join(""));
    return cookie;
}

/** The colour a style asks for (when its flag byte says so), lightened enough to read on the
 * dark panels of the HUD. */
function styleColor(style, fallback) {
    if (!((style >>> 24) & 1)) return fallback;
    let r = (style >> 16) & 255, g = (style >> 8) & 255, b = style & 255;
    if (0.3 * r + 0.59 * g + 0.11 * b < 110) {
        r += ((255 - r) * 0.6) | 0;
        g += ((255 - g) * 0.6) | 0;
        b += ((255 - b) * 0.6) | 0;
    }
    return cssColor((r << 16) | (g << 8) | b);
}

class Game {
    constructor() {
        this.world = new World();
        this.renderer = new Renderer($("game"), this.world);
        this.session = null;
        this.mouse = { x: window.innerWidth / 2, y: window.innerHeight / 2 };
        this.lastFrame = performance.now();
        // The last frames' intervals and the time each spent in step and draw (ms), for the
        // benchmark.
        this.frameTimes = [];
        this.workTimes = [];
        this.cookie = playerCookie();
        this.accountId = localAccountId(this.cookie);
        this.leaderboard = null;
        this.bindUi();
        this.loadSettings();
        requestAnimationFrame((t) => this.frame(t));
        setInterval(() => this.sendInput(), INPUT_INTERVAL);
    }

    async loadSettings() {
        try {
            const response = await fetch("/settings.json", { cache: "no-cache" });
            if (response.ok) this.world.mapSize = (await response.json()).map_size ?? null;
        } catch {
            // Without the map's size the border is not drawn; the game is the same.
        }
    }

    bindUi() {
        $("nick").value = storageGet(NICK_KEY) ?? "";
        $("menu-form").addEventListener("submit", (e) => {
            e.preventDefault();
            this.play();
        });
        $("rules-confirm").addEventListener("click", () => {
            $("rules").hidden = true;
            if (this.session) this.session.confirmRules();
        });
        $("reconnect").addEventListener("click", () => this.play());
        $("to-menu").addEventListener("click", () => {
            $("message").hidden = true;
            $("menu").hidden = false;
            $("nick").focus();
        });
        // Mouse, pen and finger all steer.
        const point = (e) => {
            this.mouse.x = e.clientX;
            this.mouse.y = e.clientY;
        };
        window.addEventListener("pointermove", point);
        window.addEventListener("pointerdown", point);
        window.addEventListener("keydown", (e) => this.key(e));
        $("chat-input").addEventListener("keydown", (e) => this.chatKey(e));
    }

    play() {
        const nick = $("nick").value.trim() || "Unnamed";
        storageSet(NICK_KEY, $("nick").value.trim());
        if (this.session) this.session.close();
        this.world.reset();
        this.clearHud();
        $("message").hidden = true;
        $("menu").hidden = true;
        $("status").textContent = "";
        const scheme = location.protocol === "https:" ? "wss:" : "ws:";
        const session = new Session(`${scheme}//${location.host}/`, nick, this.cookie, {
            onAcknowledged: () => {
                $("hud").hidden = false;
            },
            onPacket: (p) => this.packet(p),
            onRefused: () => {},
            onClosed: (refusal) => {
                if (this.session !== session) return;
                this.session = null;
                $("rules").hidden = true;
                this.showMessage(refusal ?? (session.acknowledged ? "Connection lost" : "Cannot connect to the server"));
            },
        });
        this.session = session;
    }

    showMessage(text) {
        $("message-text").textContent = text;
        $("message").hidden = false;
    }

    clearHud() {
        $("leaderboard-list").replaceChildren();
        $("chat-log").replaceChildren();
        $("mass").textContent = "Mass: 0";
    }

    packet(p) {
        switch (p.type) {
            case PACKET.LEADERBOARD:
                this.showLeaderboard(p);
                break;
            case PACKET.CHAT:
                this.addChatLine(p);
                break;
            case PACKET.SERVER_RULES:
                $("rules-list").replaceChildren(...p.rules.map((line) => {
                    const li = document.createElement("li");
                    li.textContent = line;
                    return li;
                }));
                $("rules").hidden = false;
                break;
            default:
                this.world.apply(p, performance.now());
        }
    }

    showLeaderboard(p) {
        this.leaderboard = p;
        const items = p.entries.map((entry, i) => {
            const li = document.createElement("li");
            li.textContent = entry.nick || "An unnamed cell";
            li.style.color = styleColor(entry.style, "");
            if (i + 1 === p.ownPlace) li.className = "own";
            return li;
        });
        if (p.ownPlace > p.entries.length && p.ownNick) {
            const li = document.createElement("li");
            li.value = p.ownPlace;
            li.className = "own";
            li.textContent = p.ownNick;
            items.push(li);
        }
        $("leaderboard-list").replaceChildren(...items);
    }

    addChatLine(p) {
        const line = document.createElement("div");
        line.className = "line";
        line.style.color = styleColor(p.style, "#fff");
        if (p.nick) {
            const nick = document.createElement("span");
            nick.className = "nick";
            nick.textContent = p.nick + ": ";
            line.append(nick);
        }
        line.append(p.message);
        const log = $("chat-log");
        log.append(line);
        while (log.childElementCount > MAX_CHAT_LINES) log.firstElementChild.remove();
    }

    key(e) {
        if (!this.session || !this.session.acknowledged) return;
        if (e.target === $("chat-input")) return;
        if (e.key === "Enter") {
            e.preventDefault();
            $("chat-input").hidden = false;
            $("chat-input").focus();
        } else if (e.code === "Space" && !e.repeat) {
            e.preventDefault();
            this.session.split();
        } else if (e.code === "KeyW") {
            this.session.eject();
        }
    }

    chatKey(e) {
        const input = $("chat-input");
        if (e.key === "Enter") {
            e.preventDefault();
            const text = input.value.trim();
            if (text && this.session) this.session.chat(text);
            input.value = "";
            input.blur();
            input.hidden = true;
        } else if (e.key === "Escape") {
            input.value = "";
            input.blur();
            input.hidden = true;
        }
    }

    sendInput() {
        if (!this.session || !this.session.acknowledged || this.world.ownIds.size === 0) return;
        const target = this.renderer.toWorld(this.mouse.x, this.mouse.y);
        this.session.sendInput(target.x, target.y);
    }

    frame(now) {
        const dt = Math.min(now - this.lastFrame, 1000);
        const start = performance.now();
        this.lastFrame = now;
        this.renderer.resize();
        this.world.step(now, this.renderer.width, this.renderer.height, dt);
        this.renderer.draw();
        const mass = Math.round(this.world.ownMass());
        if (mass !== this.shownMass) {
            this.shownMass = mass;
            $("mass").textContent = `Mass: ${mass}`;
        }
        this.frameTimes.push(dt);
        this.workTimes.push(performance.now() - start);
        if (this.frameTimes.length > 2000) {
            this.frameTimes.splice(0, 1000);
            this.workTimes.splice(0, 1000);
        }
        requestAnimationFrame((t) => this.frame(t));
    }
}

// The running game, for the browser's console and for tests.
window.blobverse = new Game();
