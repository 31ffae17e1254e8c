// Draws the world on the canvas: background grid, map border, pellets, then cells from the
// smallest up (so bigger cells cover the ones they are about to eat), with names on player
// cells. Pellets and names are drawn from small cached pictures, which keeps a frame with
// thousands of objects well inside the display's frame time.

import { CELL_EJECTED_MASS, CELL_PLAYER, CELL_VIRUS } from "./protocol.js";

const GRID_STEP = 50;            // world units between grid lines
const SPRITE_RADIUS = 16;        // pixels of a cached pellet picture
const MIN_NAME_RADIUS = 12;      // cells smaller on screen carry no name
const MIN_NAME_PX = 12;          // smallest name height on screen
const MAX_CACHED_NAMES = 400;

export function cssColor(argb) {
    return "#" + (argb & 0xffffff).toString(16).padStart(6, "0");
}

function darker(argb) {
    const r = ((argb >> 16) & 255) * 0.75, g = ((argb >> 8) & 255) * 0.75, b = (argb & 255) * 0.75;
    return `rgb(${r | 0},${g | 0},${b | 0})`;
}

export class Renderer {
    constructor(canvas, world) {
        this.canvas = canvas;
        this.ctx = canvas.getContext("2d", { alpha: false });
        this.world = world;
        this.pelletSprites = new Map();   // rgb -> canvas
        this.nameSprites = new Map();     // "nick|px" -> canvas
        this.order = [];
        // What the last frame showed, in CSS pixels: read by tests and by the benchmark.
        this.drawn = { frame: 0, own: [], cells: 0, pellets: 0, scale: 0 };
    }

    resize() {
        const ratio = window.devicePixelRatio || 1;
        const w = window.innerWidth, h = window.innerHeight;
        if (this.width === w && this.height === h && this.ratio === ratio) return;
        this.width = w;
        this.height = h;
        this.ratio = ratio;
        this.canvas.width = Math.round(w * ratio);
        this.canvas.height = Math.round(h * ratio);
        this.canvas.style.width = w + "px";
        this.canvas.style.height = h + "px";
    }

    /** World coordinates of a point on the screen (CSS pixels). */
    toWorld(sx, sy) {
        const cam = this.world.camera;
        return { x: cam.x + (sx - this.width / 2) / cam.scale, y: cam.y + (sy - this.height / 2) / cam.scale };
    }

    draw() {
        const ctx = this.ctx, world = this.world, cam = world.camera;
        const w = this.width, h = this.height, scale = cam.scale;
        ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
        ctx.fillStyle = "#f3f5f9";
        ctx.fillRect(0, 0, w, h);
        // From here on, world coordinates.
        ctx.setTransform(this.ratio * scale, 0, 0, this.ratio * scale,
                         this.ratio * (w / 2 - cam.x * scale), this.ratio * (h / 2 - cam.y * scale));
        const left = cam.x - w / 2 / scale, right = cam.x + w / 2 / scale;
        const top = cam.y - h / 2 / scale, bottom = cam.y + h / 2 / scale;
        this.drawGrid(left, top, right, bottom, scale);
        this.drawBorder(scale);
        const pellets = this.drawPellets(left, top, right, bottom);
        const cells = this.drawCells(left, top, right, bottom, scale);
        this.drawn = {
            frame: this.drawn.frame + 1,
            own: world.ownCells().map((c) => ({
                id: c.id, color: c.color, r: c.size * scale,
                x: w / 2 + (c.x - cam.x) * scale, y: h / 2 + (c.y - cam.y) * scale,
            })),
            cells, pellets, scale,
        };
    }

    drawGrid(left, top, right, bottom, scale) {
        const ctx = this.ctx;
        ctx.beginPath();
        for (let x = Math.floor(left / GRID_STEP) * GRID_STEP; x < right; x += GRID_STEP) {
            ctx.moveTo(x, top);
            ctx.lineTo(x, bottom);
        }
        for (let y = Math.floor(top / GRID_STEP) * GRID_STEP; y < bottom; y += GRID_STEP) {
            ctx.moveTo(left, y);
            ctx.lineTo(right, y);
        }
        ctx.strokeStyle = "rgba(0, 0, 0, 0.08)";
        ctx.lineWidth = 1 / scale;
        ctx.stroke();
    }

    drawBorder(scale) {
        if (!this.world.mapSize) return;
        const half = this.world.mapSize / 2, ctx = this.ctx;
        ctx.strokeStyle = "#d0342c";
        ctx.lineWidth = Math.max(4, 3 / scale);
        ctx.strokeRect(-half, -half, 2 * half, 2 * half);
    }

    pelletSprite(color) {
        const rgb = color & 0xffffff;
        let sprite = this.pelletSprites.get(rgb);
        if (!sprite) {
            sprite = document.createElement("canvas");
            sprite.width = sprite.height = SPRITE_RADIUS * 2;
            const c = sprite.getContext("2d");
            c.fillStyle = cssColor(rgb);
            c.beginPath();
            c.arc(SPRITE_RADIUS, SPRITE_RADIUS, SPRITE_RADIUS, 0, Math.PI * 2);
            c.fill();
            this.pelletSprites.set(rgb, sprite);
        }
        return sprite;
    }

    drawPellets(left, top, right, bottom) {
        const ctx = this.ctx;
        let count = 0;
        for (const p of this.world.pellets.values()) {
            const r = p.size;
            if (p.x + r < left || p.x - r > right || p.y + r < top || p.y - r > bottom) continue;
            ctx.drawImage(this.pelletSprite(p.color), p.x - r, p.y - r, 2 * r, 2 * r);
            count++;
        }
        return count;
    }

    drawCells(left, top, right, bottom, scale) {
        const order = this.order;
        order.length = 0;
        for (const cell of this.world.cells.values()) {
            const r = cell.size;
            if (cell.x + r < left || cell.x - r > right || cell.y + r < top || cell.y - r > bottom) continue;
            order.push(cell);
        }
        order.sort((a, b) => a.size - b.size || a.id - b.id);
        for (const cell of order) this.drawCell(cell, scale);
        return order.length;
    }

    drawCell(cell, scale) {
        const ctx = this.ctx, r = cell.size;
        ctx.beginPath();
        if (cell.type === CELL_VIRUS) {
            // A virus is a spiky ball.
            const spikes = Math.max(12, Math.min(40, Math.round(r / 4)));
            for (let i = 0; i <= 2 * spikes; i++) {
                const a = (i * Math.PI) / spikes, d = i % 2 ? r * 0.92 : r * 1.04;
                ctx.lineTo(cell.x + Math.cos(a) * d, cell.y + Math.sin(a) * d);
            }
        } else {
            ctx.arc(cell.x, cell.y, r, 0, Math.PI * 2);
        }
        ctx.fillStyle = cssColor(cell.color);
        ctx.fill();
        if (cell.type !== CELL_EJECTED_MASS) {
            ctx.lineWidth = Math.max(r * 0.06, 1 / scale);
            ctx.strokeStyle = darker(cell.color);
            ctx.stroke();
        }
        if (cell.type === CELL_PLAYER && cell.nick && r * scale >= MIN_NAME_RADIUS) {
            this.drawName(cell, r, scale);
        }
    }

    drawName(cell, r, scale) {
        // Names are rendered at a few pixel sizes and scaled, so a growing cell reuses them; a
        // long name may reach past a small cell rather than shrink out of reach of the eye.
        const px = Math.min(96, Math.max(MIN_NAME_PX, r * scale * 0.42));
        const size = Math.round(px / 4) * 4;
        const key = cell.nick + "|" + size;
        let sprite = this.nameSprites.get(key);
        if (!sprite) {
            if (this.nameSprites.size > MAX_CACHED_NAMES) this.nameSprites.clear();
            sprite = renderName(cell.nick, size);
            this.nameSprites.set(key, sprite);
        }
        let k = px / size / scale;   // world units per sprite pixel
        if (sprite.width * k > r * 2.6) k = Math.max((r * 2.6) / sprite.width, (MIN_NAME_PX * 0.75) / size / scale);
        const w = sprite.width * k, h = sprite.height * k;
        this.ctx.drawImage(sprite, cell.x - w / 2, cell.y - h / 2, w, h);
    }
}

function renderName(nick, size) {
    const canvas = document.createElement("canvas");
    const c = canvas.getContext("2d");
    const font = `bold ${size}px system-ui, sans-serif`;
    c.font = font;
    const width = Math.ceil(c.measureText(nick).width) + size / 2;
    canvas.width = Math.max(1, width);
    canvas.height = Math.ceil(size * 1.4);
    c.font = font;
    c.textAlign = "center";
    c.textBaseline = "middle";
    c.lineWidth = Math.max(2, size / 8);
    c.strokeStyle = "#000";
    c.fillStyle = "#fff";
    c.strokeText(nick, canvas.width / 2, canvas.height / 2);
    c.fillText(nick, canvas.width / 2, canvas.height / 2);
    return canvas;
}
