import native from './index.js';

export const { ZorvaneClient } = native;
export default native;
