// What the client knows of the world: the cells and pellets the server described, the player's
// own cells, and the camera. Cells move smoothly: each update packet starts a glide from where
// a cell is drawn now to its new place, lasting one update interval, so the picture moves at
// the display's frame rate while the server sends 25 updates a second.

import { PACKET } from "./protocol.js";

const VIEW_WIDTH = 1920, VIEW_HEIGHT = 1080;   // world units a small player sees
const MIN_INTERVAL = 20, MAX_INTERVAL = 250;   // ms, bounds of the measured update interval
const ZOOM_RATE = 0.004;                       // share of the zoom gap closed per ms
export const TILE = 512;                       // world units per side of a pellet tile

/** The key of the pellet tile that holds the point (x, y). */
export function tileKey(x, y) {
    return Math.floor(x / TILE) * 65536 + Math.floor(y / TILE);
}

export function massOf(size) {
    return (size * size) / 100;
}

/** The zoom at which a player whose cell radii add up to total sees what the server sends. */
export function viewScale(total, width, height) {
    const basis = Math.pow(Math.min(64 / Math.max(total, 1e-6), 1), 0.4);
    return basis * Math.max(width / VIEW_WIDTH, height / VIEW_HEIGHT);
}

export class World {
    constructor() {
        this.mapSize = null;     // side of the square map when the server told it
        this.reset();
    }

    reset() {
        this.cells = new Map();       // id -> cell
        this.pellets = new Map();     // id -> { x, y, size, color }
        // Pellets never move, so the renderer keeps pictures of them per tile; these are the
        // tiles whose pellets changed since it last looked (allTilesChanged: every tile).
        this.changedTiles = new Set();
        this.allTilesChanged = true;
        this.ownIds = new Set();
        this.updateTime = 0;          // when the last update packet arrived
        this.interval = 40;           // smoothed time between update packets
        this.camera = { x: 0, y: 0, scale: 0, ready: false, settled: false };
    }

    apply(p, now) {
        switch (p.type) {
            case PACKET.ADD_CELL: {
                const cell = {
                    id: p.id, type: p.cellType, color: p.color, nick: p.nick, account: p.account,
                    own: p.own, x: p.x, y: p.y, size: p.size,
                    fromX: p.x, fromY: p.y, fromSize: p.size, toX: p.x, toY: p.y, toSize: p.size,
                };
                this.cells.set(p.id, cell);
                if (p.own) this.ownIds.add(p.id);
                break;
            }
            case PACKET.REMOVE_CELL:
                this.cells.delete(p.id);
                this.ownIds.delete(p.id);
                break;
            case PACKET.UPDATE_CELLS:
                this.startGlide(p.cells, now);
                break;
            case PACKET.ADD_PELLETS:
                for (const q of p.pellets) {
                    const old = this.pellets.get(q.id);
                    if (old) this.changedTiles.add(tileKey(old.x, old.y));
                    this.pellets.set(q.id, { x: q.x, y: q.y, size: q.size, color: q.color });
                    this.changedTiles.add(tileKey(q.x, q.y));
                }
                break;
            case PACKET.REMOVE_PELLETS:
                for (const id of p.ids) {
                    const pellet = this.pellets.get(id);
                    if (!pellet) continue;
                    this.pellets.delete(id);
                    this.changedTiles.add(tileKey(pellet.x, pellet.y));
                }
                break;
            case PACKET.GROW_PELLET: {
                const pellet = this.pellets.get(p.id);
                if (pellet) {
                    pellet.size = p.size;
                    this.changedTiles.add(tileKey(pellet.x, pellet.y));
                }
                break;
            }
            case PACKET.CLEAR_VIEW:
                this.pellets.clear();
                this.allTilesChanged = true;
                break;
        }
    }

    startGlide(updates, now) {
        if (this.updateTime) {
            const gap = Math.min(Math.max(now - this.updateTime, MIN_INTERVAL), MAX_INTERVAL);
            this.interval += (gap - this.interval) * 0.2;
        }
        this.updateTime = now;
        for (const u of updates) {
            const cell = this.cells.get(u.id);
            if (!cell) continue;
            cell.fromX = cell.x;
            cell.fromY = cell.y;
            cell.fromSize = cell.size;
            cell.toX = u.x;
            cell.toY = u.y;
            cell.toSize = u.size;
        }
    }

    /** Moves every cell to its place at time now and points the camera at the own cells. */
    step(now, width, height, dt) {
        const k = this.updateTime ? Math.min((now - this.updateTime) / this.interval, 1) : 1;
        for (const cell of this.cells.values()) {
            cell.x = cell.fromX + (cell.toX - cell.fromX) * k;
            cell.y = cell.fromY + (cell.toY - cell.fromY) * k;
            cell.size = cell.fromSize + (cell.toSize - cell.fromSize) * k;
        }
        const own = this.ownCells();
        const cam = this.camera;
        if (own.length > 0) {
            let x = 0, y = 0, total = 0;
            for (const cell of own) {
                x += cell.x;
                y += cell.y;
                total += cell.size;
            }
            cam.x = x / own.length;
            cam.y = y / own.length;
            const target = viewScale(total, width, height);
            cam.scale = cam.ready ? cam.scale + (target - cam.scale) * Math.min(1, dt * ZOOM_RATE) : target;
            // Close enough is exactly there, so that a steady player has a steady zoom.
            cam.settled = Math.abs(target - cam.scale) <= target * 0.002;
            if (cam.settled) cam.scale = target;
            cam.ready = true;
        } else if (!cam.ready) {
            cam.scale = viewScale(64, width, height);
        }
    }

    ownCells() {
        const out = [];
        for (const id of this.ownIds) {
            const cell = this.cells.get(id);
            if (cell) out.push(cell);
        }
        return out;
    }

    /** The player's mass: the sum over its cells, from the latest sizes the server sent. */
    ownMass() {
        let mass = 0;
        for (const cell of this.ownCells()) mass += massOf(cell.toSize);
        return mass;
    }
}
